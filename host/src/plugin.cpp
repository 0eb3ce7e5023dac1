#include "plugin.hpp"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <utility>

namespace kav_host {

namespace {

// The counters are updated by the plug-in with relaxed atomics; read them the same way.
template <class T>
T load_relaxed(T* counter) {
  return std::atomic_ref<T>(*counter).load(std::memory_order_relaxed);
}

}  // namespace

kav::Result<Plugin> Plugin::load(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return kav::fail("plug-in " + path + " does not exist (give it with --plugin)");
  // A path without a slash would make dlopen search the library path instead of opening this file.
  const std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
  Plugin plugin;
  plugin.handle_ = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin.handle_ == nullptr) return kav::fail("cannot load plug-in " + path + ": " + dlerror());
  plugin.entry_point_ = reinterpret_cast<kav_binary::EntryPointFn>(dlsym(plugin.handle_, "entry_point"));
  if (plugin.entry_point_ == nullptr) return kav::fail("plug-in " + path + " does not export entry_point");
  struct Counter {
    const char* name;
    void** slot;
  };
  const Counter counters[] = {
      {"__fuel_remaining", reinterpret_cast<void**>(&plugin.fuel_remaining_)},
      {"__runtime_signature", reinterpret_cast<void**>(&plugin.runtime_signature_)},
      {"__curr_memory_usage", reinterpret_cast<void**>(&plugin.curr_memory_usage_)},
      {"__total_memory_usage", reinterpret_cast<void**>(&plugin.total_memory_usage_)},
      {"__max_memory_usage", reinterpret_cast<void**>(&plugin.max_memory_usage_)},
      {"__devkin_fuel_used", reinterpret_cast<void**>(&plugin.devkin_fuel_used_)},
      {"__devkin_device_memory_used", reinterpret_cast<void**>(&plugin.devkin_device_memory_used_)},
  };
  for (const Counter& c : counters) {
    *c.slot = dlsym(plugin.handle_, c.name);
    if (*c.slot == nullptr) return kav::fail("plug-in " + path + " does not export the counter " + c.name);
  }
  return plugin;
}

Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      entry_point_(other.entry_point_),
      fuel_remaining_(other.fuel_remaining_),
      runtime_signature_(other.runtime_signature_),
      curr_memory_usage_(other.curr_memory_usage_),
      total_memory_usage_(other.total_memory_usage_),
      max_memory_usage_(other.max_memory_usage_),
      devkin_fuel_used_(other.devkin_fuel_used_),
      devkin_device_memory_used_(other.devkin_device_memory_used_) {}

// The plug-in stays loaded until the process ends: objects it made (a deferred error's text, the
// device layer's library handles) may still be referred to by the host's records.
Plugin::~Plugin() = default;

PluginCounters Plugin::counters() const noexcept {
  return {load_relaxed(fuel_remaining_),           load_relaxed(runtime_signature_), load_relaxed(curr_memory_usage_),
          load_relaxed(total_memory_usage_),       load_relaxed(max_memory_usage_),  load_relaxed(devkin_fuel_used_),
          load_relaxed(devkin_device_memory_used_)};
}

}  // namespace kav_host
