// simgpu's call log, read for every suite in one place. An entry reads "name(arguments) = result",
// followed by " -> outputs" when the call wrote any; arguments and outputs are "key=value" lists. On
// top of the entries: the device events several suites follow (kernel lookups, allocations, frees,
// launches) and the check that buffers were released in reverse order of creation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "simgpu/control.hpp"

namespace kav_test {

// The number after "key=" in `text` (hexadecimal after "0x"), or 0 when the key is absent or its value
// is no number. A key matches only whole, after "(", " " or the start.
inline std::uint64_t logged_number(const std::string& text, const std::string& key) {
  for (std::size_t at = text.find(key + "="); at != std::string::npos; at = text.find(key + "=", at + 1)) {
    if (at > 0 && text[at - 1] != '(' && text[at - 1] != ' ') continue;
    const std::size_t value = at + key.size() + 1;
    if (value >= text.size() || text[value] < '0' || text[value] > '9') return 0;
    return std::stoull(text.substr(value), nullptr, text.compare(value, 2, "0x") == 0 ? 16 : 10);
  }
  return 0;
}

struct LoggedCall {
  std::string text;     // the whole entry
  std::string name;     // the entry point
  std::string call;     // the name and the arguments, without the result
  int result = 0;       // the CUresult returned
  std::string outputs;  // what follows " -> ", empty when nothing

  std::uint64_t arg(const std::string& key) const { return logged_number(call, key); }
  std::uint64_t out(const std::string& key) const { return logged_number(outputs, key); }
};

inline LoggedCall parse_logged_call(const std::string& entry) {
  LoggedCall c;
  c.text = entry;
  c.name = entry.substr(0, entry.find('('));
  // Arguments never hold " = ", so the first one separates them from the result.
  const std::size_t result = entry.find(" = ");
  c.call = entry.substr(0, result);
  if (result != std::string::npos) c.result = std::stoi(entry.substr(result + 3));
  const std::size_t out = entry.find(" -> ");
  if (out != std::string::npos) c.outputs = entry.substr(out + 4);
  return c;
}

// The entries from `from` on, in call order.
inline std::vector<LoggedCall> read_call_log(std::size_t from = 0) {
  const std::vector<std::string> log = simgpu::control().call_log();
  std::vector<LoggedCall> calls;
  for (std::size_t i = from; i < log.size(); ++i) calls.push_back(parse_logged_call(log[i]));
  return calls;
}

// The entry-point names among `names`, from entry `from` on, in call order.
inline std::vector<std::string> logged_names_among(const std::vector<std::string>& names, std::size_t from = 0) {
  std::vector<std::string> out;
  for (const LoggedCall& c : read_call_log(from))
    for (const std::string& n : names)
      if (c.name == n) out.push_back(c.name);
  return out;
}

// The device-side events of the log.
struct DeviceLog {
  struct Memory {
    bool alloc;  // an allocation, else a free
    std::uint64_t dptr;
    std::uint64_t bytes;  // allocations only
  };
  struct Launch {
    std::string name;
    std::uint32_t grid[3];
    std::uint32_t block[3];
    std::uint32_t shared;
  };
  std::vector<std::string> fetched;  // every kernel lookup, by name, in call order
  std::vector<Memory> memory;        // successful allocations and frees, in call order
  std::vector<Launch> launches;      // every launch attempt, finalize steps included
  std::uint64_t alloc_attempts = 0;

  std::vector<Memory> allocs() const {
    std::vector<Memory> out;
    for (const auto& m : memory)
      if (m.alloc) out.push_back(m);
    return out;
  }
  std::vector<Launch> kernel_launches() const {  // without the finalize steps
    std::vector<Launch> out;
    for (const auto& l : launches)
      if (l.name != "finalize_kernel") out.push_back(l);
    return out;
  }
};

inline DeviceLog read_device_log() {
  DeviceLog log;
  std::map<std::uint64_t, std::string> function_names;
  for (const LoggedCall& c : read_call_log()) {
    if (c.name == "cuModuleGetFunction") {
      const auto q = c.call.find("name=\"") + 6;
      const std::string kernel = c.call.substr(q, c.call.find('"', q) - q);
      log.fetched.push_back(kernel);
      if (c.result == 0) function_names[c.out("function")] = kernel;
    } else if (c.name == "cuMemAllocAsync") {
      ++log.alloc_attempts;
      if (c.result == 0) log.memory.push_back({true, c.out("dptr"), c.arg("bytes")});
    } else if (c.name == "cuMemFreeAsync") {
      if (c.result == 0) log.memory.push_back({false, c.arg("dptr"), 0});
    } else if (c.name == "cuLaunchKernel") {
      DeviceLog::Launch l{};
      std::sscanf(c.call.c_str(), "cuLaunchKernel(function=%*x, grid=(%u, %u, %u), block=(%u, %u, %u), shared=%u",
                  &l.grid[0], &l.grid[1], &l.grid[2], &l.block[0], &l.block[1], &l.block[2], &l.shared);
      const auto f = function_names.find(c.arg("function"));
      l.name = f != function_names.end() ? f->second : "?";
      log.launches.push_back(l);
    }
  }
  return log;
}

// Checks that every free released the most recent live buffer, skipping those in `kept`, and that the
// buffers never freed are exactly `kept`: together, every release came in reverse order of creation.
inline void expect_released_in_reverse(const DeviceLog& log, const std::set<std::uint64_t>& kept = {}) {
  std::vector<std::uint64_t> live;
  for (const auto& m : log.memory) {
    if (m.alloc) {
      live.push_back(m.dptr);
      continue;
    }
    // Buffers above the freed one that stay alive must all be kept ones.
    auto it = live.rbegin();
    while (it != live.rend() && *it != m.dptr) {
      EXPECT_EQ(kept.count(*it), 1u) << "buffer 0x" << std::hex << *it << " outlived the later-made 0x" << m.dptr;
      ++it;
    }
    ASSERT_NE(it, live.rend()) << "free of an unknown buffer";
    live.erase(std::next(it).base());
  }
  EXPECT_EQ(std::set<std::uint64_t>(live.begin(), live.end()), kept) << "buffers left unreleased";
  EXPECT_EQ(live.size(), kept.size());
}

}  // namespace kav_test
