// The test plug-in as a host sees it: loaded with dlopen, reached only through its exports.
#include <dlfcn.h>
#include <driver_types.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "devkin/core.hpp"
#include "kav/binary/plugin.hpp"
#include "kav/fault.hpp"
#include "kav/metering.h"
#include "support/capture.hpp"
#include "support/plugin.hpp"

using devkin::Shared;
using devkin::driver::CudaModule;
using devkin::driver::CudaStream;
using kav_binary::HyperparameterText;

namespace {

const char* const kCounters[] = {"__fuel_remaining", "__runtime_signature", "__curr_memory_usage",
                                 "__total_memory_usage", "__max_memory_usage"};
const char* const kDeviceCounters[] = {"__devkin_fuel_used", "__devkin_runtime_signature", "__devkin_host_memory_used",
                                       "__devkin_device_memory_used"};

struct Child {
  int status;
  std::string out;
};

// Runs `body` in a child process with standard output going to a pipe.
Child run_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, out};
}

int g_saves = 0;
kav::Error* save_refused(void*, const kav_challenges::hypergraph::Solution*) {
  ++g_saves;
  return new kav::Error("refused");
}
// A callable that faults in the host's own copy of the runtime.
kav::Error* save_faults(void*, const kav_challenges::hypergraph::Solution*) { kav::fault("host callable"); }

class Plugin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = kav_test::open_plugin(KAV_TEST_PLUGIN);
    ASSERT_NE(handle_, nullptr) << dlerror();
    for (std::size_t i = 0; i < std::size(kCounters); ++i) at_load_[i] = *symbol<std::uint64_t>(kCounters[i]);
  }

  template <class T>
  static T* symbol(const char* name) {
    return kav_test::plugin_symbol<T>(handle_, name);
  }

  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    *symbol<std::int64_t>("__fuel_remaining") = INT64_MAX;
    g_saves = 0;
  }
  void TearDown() override {
    EXPECT_EQ(module_->ref_count(), 1u);
    EXPECT_EQ(stream_->ref_count(), 1u);
    delete module_;
    delete stream_;
  }

  // Calls the plug-in's entry_point; `text` is copied into a buffer of `capacity` bytes from the process
  // allocator, which the plug-in then owns.
  kav::ErrorPtr call(const char* text, std::uint64_t capacity,
                     kav::Error* (*save)(void*, const kav_challenges::hypergraph::Solution*) = save_refused) {
    HyperparameterText record{kav_binary::kAbsentText, nullptr, 0};
    if (text != nullptr) {
      auto* data = static_cast<std::uint8_t*>(::operator new(capacity));
      std::memcpy(data, text, std::strlen(text));
      record = {capacity, data, std::strlen(text)};
    }
    table_.call = save;
    auto entry = symbol<std::remove_pointer_t<kav_binary::EntryPointFn>>("entry_point");
    return kav::ErrorPtr(entry(reinterpret_cast<const kav_challenges::hypergraph::Challenge*>(&challenge_), nullptr,
                               &table_, &record, Shared<CudaModule>::retain(module_).into_raw(),
                               Shared<CudaStream>::retain(stream_).into_raw(), &properties_));
  }

  static inline void* handle_ = nullptr;
  // The counters as loading left them, before any test set one.
  static inline std::uint64_t at_load_[std::size(kCounters)] = {};
  CudaModule* module_ = new CudaModule;
  CudaStream* stream_ = new CudaStream;
  cudaDeviceProp properties_{};
  std::uint64_t challenge_ = 0;
  kav_binary::SaveSolutionTable table_{nullptr, 0, 1, nullptr, nullptr, save_refused};
};

TEST_F(Plugin, ExportsOnlyTheEntryPointsAndCounters) {
  std::set<std::string> expected = {"entry_point", "help"};
  expected.insert(std::begin(kCounters), std::end(kCounters));
  expected.insert(std::begin(kDeviceCounters), std::end(kDeviceCounters));
  EXPECT_EQ(kav_test::exported_symbols(KAV_TEST_PLUGIN), expected);
}

TEST_F(Plugin, CountersStartAtTheirBuiltInValues) {
  // Loading runs no metered code, the dynamic initialisers of metered units included (the test solver
  // has one that allocates): nothing is charged, merged or counted before the first call.
  const std::uint64_t expected[] = {10000, KAV_INITIAL_RUNTIME_SIGNATURE, 0, 0, 0};
  for (std::size_t i = 0; i < std::size(kCounters); ++i) EXPECT_EQ(at_load_[i], expected[i]) << kCounters[i];
}

TEST_F(Plugin, KeepsCountersOfItsOwn) {
  const void* host_counters[] = {&__fuel_remaining, &__runtime_signature, &__curr_memory_usage, &__total_memory_usage,
                                 &__max_memory_usage};
  for (std::size_t i = 0; i < std::size(kCounters); ++i) {
    const void* ours = symbol<void>(kCounters[i]);
    ASSERT_NE(ours, nullptr) << kCounters[i];
    EXPECT_NE(ours, host_counters[i]) << kCounters[i];
  }
  const std::int64_t host_fuel = __fuel_remaining;
  const std::uint64_t host_signature = __runtime_signature;
  const std::uint64_t signature = *symbol<std::uint64_t>("__runtime_signature");
  EXPECT_EQ(call(R"({"mode":"ok"})", 16), nullptr);
  EXPECT_LT(*symbol<std::int64_t>("__fuel_remaining"), INT64_MAX);
  EXPECT_NE(*symbol<std::uint64_t>("__runtime_signature"), signature);
  EXPECT_EQ(__fuel_remaining, host_fuel);
  EXPECT_EQ(__runtime_signature, host_signature);
}

TEST_F(Plugin, CallOutcomes) {
  struct Case {
    const char* text;   // null: no text
    const char* error;  // null: success
    int saves;
    const char* fault_file;  // where the diagnostic places the fault, when there is one
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, nullptr},
      {R"({"mode":"save"})", nullptr, 1, nullptr},
      {R"({"mode":"error"})", "solver failed", 0, nullptr},
      {R"({"mode":"save_then_error"})", "solver failed", 1, nullptr},
      {R"({"mode":"chained_error"})", "solver failed: the cause", 0, nullptr},
      {R"({"mode":"fault"})", "Panic occurred calling solve_challenge", 0, "tests/entry/plugin_solver.cpp:"},
      {R"(["mode"])", "Panic occurred calling solve_challenge", 0, "kav-binary/src/entry_point.cpp:"},
      // A heap size beyond what can be requested is a fault of the runtime, not an exception that
      // would end the process at the guard.
      {R"({"mode":"overflow"})", "Panic occurred calling solve_challenge", 0, "runtime/src/fault.cpp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    g_saves = 0;
    kav_test::Capture captured(STDERR_FILENO);
    const kav::ErrorPtr error = call(c.text, c.text ? std::strlen(c.text) + 8 : 0);
    const std::string err = captured.text();
    if (c.error == nullptr) {
      EXPECT_EQ(error, nullptr) << error->to_string();
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->to_string(), c.error);
    }
    EXPECT_EQ(g_saves, c.saves);
    if (c.fault_file != nullptr)
      EXPECT_EQ(err.rfind(std::string("\nthread '<unnamed>' faulted at ") + c.fault_file, 0), 0u) << err;
    else
      EXPECT_EQ(err, "");
    EXPECT_EQ(module_->ref_count(), 1u);
    EXPECT_EQ(stream_->ref_count(), 1u);
  }
}

TEST_F(Plugin, ReleasingTheTextLowersCurrentMemoryByItsCapacity) {
  // The host, not metered code, allocated the buffer; everything the parse allocates is released again.
  auto* current = symbol<std::int64_t>("__curr_memory_usage");
  const std::int64_t before = *current;
  EXPECT_EQ(call(R"({"mode":"ok","n":[1,2,{"k":null}],"mode":"x"})", 1000), nullptr);
  EXPECT_EQ(*current, before - 1000);
}

TEST_F(Plugin, TheHostReleasesErrorsWithoutRunningMeteredCode) {
  // The error and its cause were made by the plug-in's metered code; releasing them is not metered:
  // no fuel (with the budget spent, a charge would end the process with 87), no signature change, no
  // heap release counted.
  kav::ErrorPtr error = call(R"({"mode":"chained_error"})", 32);
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->cause(), nullptr);
  const Child child = run_in_child([&] {
    *symbol<std::int64_t>("__fuel_remaining") = 0;
    std::uint64_t before[std::size(kCounters)];
    for (std::size_t i = 0; i < std::size(kCounters); ++i) before[i] = *symbol<std::uint64_t>(kCounters[i]);
    error.reset();
    for (std::size_t i = 0; i < std::size(kCounters); ++i)
      if (*symbol<std::uint64_t>(kCounters[i]) != before[i]) std::printf("%s changed\n", kCounters[i]);
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  EXPECT_EQ(child.out, "");
}

TEST_F(Plugin, HelpWritesOneLine) {
  kav_test::Capture captured_out(STDOUT_FILENO);
  symbol<void()>("help")();
  EXPECT_EQ(captured_out.text(), "No help information available.\n");
}

TEST_F(Plugin, ExhaustedFuelExitsWithTheSignature) {
  for (const std::int64_t preset : {std::int64_t{0}, std::int64_t{-5}}) {
    SCOPED_TRACE(preset);
    const std::uint64_t signature = *symbol<std::uint64_t>("__runtime_signature");
    const Child child = run_in_child([&] {
      *symbol<std::int64_t>("__fuel_remaining") = preset;
      call(nullptr, 0).release();
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 87);
    char expected[64];
    std::snprintf(expected, sizeof expected, "\nRuntime signature: %" PRIu64 "\n", signature);
    EXPECT_EQ(child.out, expected);
  }
}

TEST_F(Plugin, FaultOfTheHostsRuntimeAborts) {
  EXPECT_DEATH(call(R"({"mode":"save"})", 32, save_faults),
               "host callable\nfatal runtime error: a fault of another runtime instance reached the fault guard");
}

}  // namespace
