// A plug-in loaded with dlopen: its entry_point and its exported counters. The plug-in keeps its own
// copies of the metering and device-layer counters, read and set here by symbol name.
#pragma once

#include <cstdint>
#include <string>

#include "kav/binary/plugin.hpp"
#include "kav/error.hpp"

namespace kav_host {

struct PluginCounters {
  std::int64_t fuel_remaining = 0;
  std::uint64_t runtime_signature = 0;
  std::int64_t curr_memory_usage = 0;
  std::int64_t total_memory_usage = 0;
  std::int64_t max_memory_usage = 0;
  std::uint64_t devkin_fuel_used = 0;
  std::uint64_t devkin_device_memory_used = 0;
};

class Plugin {
 public:
  // Fails with a message naming the path and the loader's reason, or the first missing export.
  static kav::Result<Plugin> load(const std::string& path);

  Plugin(Plugin&& other) noexcept;
  Plugin& operator=(Plugin&&) = delete;
  ~Plugin();

  kav_binary::EntryPointFn entry_point() const noexcept { return entry_point_; }
  PluginCounters counters() const noexcept;
  void set_fuel_remaining(std::int64_t fuel) const noexcept { *fuel_remaining_ = fuel; }

 private:
  Plugin() = default;

  void* handle_ = nullptr;
  kav_binary::EntryPointFn entry_point_ = nullptr;
  std::int64_t* fuel_remaining_ = nullptr;
  std::uint64_t* runtime_signature_ = nullptr;
  std::int64_t* curr_memory_usage_ = nullptr;
  std::int64_t* total_memory_usage_ = nullptr;
  std::int64_t* max_memory_usage_ = nullptr;
  std::uint64_t* devkin_fuel_used_ = nullptr;
  std::uint64_t* devkin_device_memory_used_ = nullptr;
};

}  // namespace kav_host
