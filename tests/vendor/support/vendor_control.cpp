// State of the stand-in vendor libraries' test controls (vendor_control.h).
#include "vendor_control.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// `at` is an absolute position in the call count, so a match is a plain comparison with the
// counter in vendor_enter.
struct Injection {
  std::uint64_t at;  // call number that fails
  int code;
};

// `mu` guards every member; the functions below hold it for each access.
struct State {
  std::mutex mu;
  std::map<std::string, std::uint64_t> counts;
  std::map<std::string, std::vector<Injection>> injections;
  std::map<std::string, std::int64_t> knobs;
  std::vector<std::string> log;
  // Address of each live object, with the function that deletes it as its real type.
  std::map<void*, void (*)(void*)> live;
  // The pending entry of each thread's current call, completed by vendor_done.
};

// Built on first use, so a call made during another file's static initialization still finds it
// constructed.
State& state() {
  static State s;
  return s;
}

// Per thread, so concurrent calls cannot mix their text between vendor_enter and vendor_done; it
// is written without the lock.
thread_local std::string pending;

}  // namespace

extern "C" {

void vendor_reset(void) {
  State& s = state();
  std::map<void*, void (*)(void*)> live;
  std::lock_guard<std::mutex> lock(s.mu);
  live.swap(s.live);
  // Runs with `mu` held, so a release function must not call back into these controls: the mutex
  // is not recursive.
  for (const auto& [object, release] : live) release(object);
  s.counts.clear();
  s.injections.clear();
  s.knobs.clear();
  s.log.clear();
}

void vendor_clear_log(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.counts.clear();
  // Injections hold absolute call numbers, so they have to go when the counts restart.
  s.injections.clear();
  s.log.clear();
}

void vendor_fail_call(const char* name, uint64_t nth, int code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // With 3 calls counted, `nth` = 2 stores 5: call 4 passes and call 5 fails.
  s.injections[name].push_back({s.counts[name] + nth, code});
}

uint64_t vendor_call_count(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.counts.find(name);
  return it == s.counts.end() ? 0 : it->second;
}

size_t vendor_call_log_size(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.log.size();
}

size_t vendor_call_log_entry(size_t index, char* buffer, size_t capacity) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (index >= s.log.size()) return 0;
  const std::string& e = s.log[index];
  if (capacity > 0) {
    // A 10-character entry with capacity 8 gives 7 characters and the NUL, yet 10 is returned, so
    // the caller can detect truncation.
    const size_t n = e.size() < capacity - 1 ? e.size() : capacity - 1;
    std::memcpy(buffer, e.data(), n);
    buffer[n] = '\0';
  }
  return e.size();
}

size_t vendor_live_objects(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.live.size();
}

void vendor_track(void* object, void (*release)(void*)) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.live[object] = release;
}

void vendor_untrack(void* object) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.live.erase(object);
}

void vendor_set_knob(const char* name, int64_t value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.knobs[name] = value;
}

int64_t vendor_knob(const char* name, int64_t fallback) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A lookup with [] would insert 0 and hide the fallback from later reads.
  auto it = s.knobs.find(name);
  return it == s.knobs.end() ? fallback : it->second;
}

int vendor_enter(const char* name, const char* args_format, ...) {
  char args[512] = "";
  if (args_format != nullptr) {
    va_list ap;
    va_start(ap, args_format);
    std::vsnprintf(args, sizeof args, args_format, ap);
    va_end(ap);
  }
  pending = std::string(name) + "(" + args + ")";
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Counted before the injection check, so failed calls count too.
  const std::uint64_t n = ++s.counts[name];
  auto it = s.injections.find(name);
  if (it == s.injections.end()) return 0;
  for (auto inj = it->second.begin(); inj != it->second.end(); ++inj) {
    if (inj->at != n) continue;
    const int code = inj->code;
    // Each injection fires once. The erase invalidates `inj`, hence the earlier copy of its code
    // and the return without further iteration.
    it->second.erase(inj);
    // Logged here because VENDOR_ENTER returns at once on a non-zero code, without reaching
    // vendor_done.
    s.log.push_back(pending + " = " + std::to_string(code) + " (injected)");
    return code;
  }
  return 0;
}

int vendor_done(const char* name, int status) {
  (void)name;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Relies on `pending` from this thread's latest vendor_enter.
  s.log.push_back(pending + " = " + std::to_string(status));
  return status;
}

int vendor_stub(const char* name, int code) {
  if (const int injected = vendor_enter(name, nullptr)) return injected;
  return vendor_done(name, code);
}

}  // extern "C"
