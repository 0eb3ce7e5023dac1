/*
 * Defines getenv as a scan of environ that, once clear() has run, also tallies lookups per name
 * for lookups() to report, with one mutex guarding the map.
 */
#include "getenv_probe.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::uint64_t>& counts() {
  static std::map<std::string, std::uint64_t> c;
  return c;
}
// Counting starts once main runs; before that, static initialisers of every library may look names up.
std::atomic<bool> counting{false};

}  // namespace

namespace getenv_probe {

std::uint64_t lookups(const std::string& name) {
  const std::lock_guard<std::mutex> guard(lock());
  // Uses find because operator[] would add an entry for a name that was never looked up.
  const auto it = counts().find(name);
  return it == counts().end() ? 0 : it->second;
}

void clear() {
  const std::lock_guard<std::mutex> guard(lock());
  counts().clear();
  counting = true;
}

}  // namespace getenv_probe

extern "C" char* getenv(const char* name) {
  const std::size_t len = std::strlen(name);
  if (counting) {
    const std::lock_guard<std::mutex> guard(lock());
    ++counts()[name];
  }
  // The '=' test rejects mere prefixes: PATH does not match PATHEXT=x, which has E at index 4.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}
