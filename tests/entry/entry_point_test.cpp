// entry_point and help linked with a test solver: the hyperparameter rules as the host sees them, the
// fault guard, its clean-up and the hand-over of the references.
#include <driver_types.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kav/binary/plugin.hpp"
#include "kav/fault.hpp"
#include "kav/metering.h"
#include "support/capture.hpp"
#include "test_solver.hpp"
#include "text_release.hpp"

using devkin::Shared;
using devkin::driver::CudaModule;
using devkin::driver::CudaStream;
using kav_binary::HyperparameterText;
using kav_binary::JsonValue;

namespace {

// What the release of the watched text buffer saw.
struct TextRelease {
  int count = 0;
  std::size_t size = 0;
  // Both counts are read at the moment of release: 2 is the fixture's own reference plus the one
  // handed to entry_point, so 1 would mean that the callee gave its reference up before the text.
  std::uint64_t module_refs = 0;
  std::uint64_t stream_refs = 0;
  int solver_calls = 0;
};
TextRelease g_release;

}  // namespace

namespace {

int g_table_misuse = 0;
int g_save_calls = 0;
const kav_challenges::hypergraph::Solution* g_saved = nullptr;

void misuse_release(void*) { ++g_table_misuse; }
kav::Error* misuse_call(void*, const kav_challenges::hypergraph::Solution*) {
  ++g_table_misuse;
  return nullptr;
}
// The message comes from the string behind context, so an error saying "save failed" proves that
// the context pointer arrived together with the function. The caller owns the returned error.
kav::Error* save(void* context, const kav_challenges::hypergraph::Solution* solution) {
  ++g_save_calls;
  g_saved = solution;
  return new kav::Error(*static_cast<std::string*>(context));
}

// Where the diagnostic of a fault raised at `file` names the place; the rest must match `message`.
void expect_diagnostic(const std::string& err, const std::string& file, const std::string& message) {
  // rfind with position 0 matches only at the very start, so output ahead of the diagnostic fails
  // the check too.
  const std::string head = "\nthread '<unnamed>' faulted at " + file + ":";
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  std::size_t i = head.size();
  // Line and column are checked for shape only, so moving code does not break the tests. For
  // "f.cpp:12:5:\nboom\n" the head ends after "f.cpp:", the two rounds consume "12:" and "5:", and
  // "\nboom\n" is left to compare.
  for (int field = 0; field < 2; ++field) {
    const std::size_t digits = i;
    while (i < err.size() && std::isdigit(static_cast<unsigned char>(err[i]))) ++i;
    ASSERT_GT(i, digits) << err;
    ASSERT_EQ(err[i], ':') << err;
    ++i;
  }
  EXPECT_EQ(err.substr(i), "\n" + message + "\n");
}

// Holds one reference each to a module and a stream; call() adds one more of each for entry_point
// to take over. The counts must be back at 1 in TearDown, whether the call succeeded, failed or
// faulted.
class EntryPoint : public testing::Test {
 protected:
  void SetUp() override {
    g_release = {};
    g_table_misuse = g_save_calls = 0;
    entry_test::set_solver(nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(module_->ref_count(), 1u) << "the module reference was not given up exactly once";
    EXPECT_EQ(stream_->ref_count(), 1u) << "the stream reference was not given up exactly once";
    EXPECT_EQ(g_table_misuse, 0);
    delete module_;
    delete stream_;
  }

  // A text record as the host makes it: the buffer from the process allocator, owned by the callee.
  HyperparameterText host_text(std::string_view text, std::uint64_t capacity) {
    // Capacity 0 means that nothing was allocated and nothing may be freed. The pointer is still
    // non-null, which differs from the absent record with its null pointer.
    if (capacity == 0) return {0, &dangling_, text.size()};
    auto* data = static_cast<std::uint8_t*>(::operator new(capacity));
    std::memcpy(data, text.data(), text.size());
    // The callback records the state at the moment of release. It reads through this, so the
    // buffer has to be released while the fixture is alive.
    entry_test::watch_release(data, [this](std::size_t size) {
      ++g_release.count;
      g_release.size = size;
      g_release.module_refs = module_->ref_count();
      g_release.stream_refs = stream_->ref_count();
      g_release.solver_calls = entry_test::solver_calls();
    });
    return {capacity, data, text.size()};
  }

  // Captures standard error unless a death test does.
  kav::ErrorPtr call(const HyperparameterText& text, bool capture = true) {
    std::optional<kav_test::Capture> captured;
    if (capture) captured.emplace(STDERR_FILENO);
    // retain raises each count from 1 to 2 and into_raw hands that reference over without lowering
    // it, so from here on the callee has to give it up.
    kav::Error* error =
        entry_point(challenge(), &save_context_, &table_, &text, Shared<CudaModule>::retain(module_).into_raw(),
                    Shared<CudaStream>::retain(stream_).into_raw(), &properties_);
    if (capture) stderr_ = captured->text();
    return kav::ErrorPtr(error);
  }
  kav::ErrorPtr call_without_text(bool capture = true) { return call({kav_binary::kAbsentText, nullptr, 0}, capture); }

  const kav_challenges::hypergraph::Challenge* challenge() const {
    return reinterpret_cast<const kav_challenges::hypergraph::Challenge*>(&challenge_storage_);
  }

  CudaModule* module_ = new CudaModule;
  CudaStream* stream_ = new CudaStream;
  cudaDeviceProp properties_{};
  std::uint64_t challenge_storage_[8] = {};
  std::string save_context_ = "save failed";
  // Only save, in the last slot, may be called; the other three functions count as misuse, so a
  // mixed-up slot shows in TearDown.
  kav_binary::SaveSolutionTable table_{misuse_release, 24, 8, misuse_call, misuse_call, save};
  std::uint8_t dangling_ = 0;
  std::string stderr_;
};

// The enclosing object is a level too: 126 arrays make 127 open containers, which is accepted,
// while 127 arrays are refused.
std::string nested_arrays(int levels) { return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; }

struct TextCase {
  std::optional<std::string> text;  // nullopt: the absent marker
  std::uint64_t extra_capacity;     // capacity = length + this; no buffer when both are 0
  std::optional<std::string> map;   // the map the solver sees, as JSON; nullopt: a fault
  kav_binary::JsonError fault;      // the reader's error when the text is refused
};
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << (c.text ? "\"" + c.text->substr(0, 40) + "\"" : std::string("(absent)")) << " +" << c.extra_capacity;
}

const TextCase kTextCases[] = {
    {std::nullopt, 0, std::nullopt, {}},
    {"  {}  ", 3, "{}", {}},
    {R"({"a":1,"a":2})", 0, R"({"a":2})", {}},
    {R"({"z":{"k":[1,"x"]},"b":null})", 100, R"({"b":null,"z":{"k":[1,"x"]}})", {}},
    {nested_arrays(126), 1, R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}", {}},
    {"", 16, std::nullopt, {"EOF while parsing a value", 1, 0}},
    {" \t\n ", 0, std::nullopt, {"EOF while parsing a value", 2, 1}},
    {"[1]", 5, std::nullopt, {"invalid type: sequence, expected a map", 1, 1}},
    {"{} a", 0, std::nullopt, {"trailing characters", 1, 4}},
    {nested_arrays(127), 0, std::nullopt, {"recursion limit exceeded", 1, 132}},
    {"", 0, std::nullopt, {"EOF while parsing a value", 1, 0}},  // present, capacity 0, length 0
};

class HyperparameterText : public EntryPoint, public testing::WithParamInterface<TextCase> {};

TEST_P(HyperparameterText, ReachesTheSolverAsAMapOrFaults) {
  const TextCase& c = GetParam();
  std::optional<JsonValue> seen;
  bool map_was_null = false;
  std::uint64_t refs_in_solver[2] = {};
  entry_test::set_solver([&](entry_test::SolverCall& call) -> kav::Result<void> {
    map_was_null = call.hyperparameters == nullptr;
    // Copied, since the comparison happens after entry_point has returned, when the map may be
    // gone.
    if (call.hyperparameters != nullptr) seen = JsonValue(*call.hyperparameters);
    refs_in_solver[0] = call.module->ref_count();
    refs_in_solver[1] = call.stream->ref_count();
    EXPECT_EQ(call.module.get(), module_);
    EXPECT_EQ(call.stream.get(), stream_);
    return {};
  });
  const bool present = c.text.has_value();
  // The release has to report this size, not the length: the 6 bytes of "  {}  " plus 3 give 9.
  const std::uint64_t capacity = present ? c.text->size() + c.extra_capacity : 0;
  const kav::ErrorPtr error = present ? call(host_text(*c.text, capacity)) : call_without_text();

  const bool released = present && capacity != 0;
  EXPECT_EQ(g_release.count, released ? 1 : 0);
  if (released) {
    EXPECT_EQ(g_release.size, capacity);
    // The text goes before the solver runs and, on a fault, before the references.
    EXPECT_EQ(g_release.solver_calls, 0);
    EXPECT_EQ(g_release.module_refs, 2u);
    EXPECT_EQ(g_release.stream_refs, 2u);
  }
  if (!present || c.map) {
    // The text after << is evaluated only when the check fails, so a null error is not
    // dereferenced.
    EXPECT_EQ(error, nullptr) << error->to_string();
    EXPECT_EQ(entry_test::solver_calls(), 1);
    EXPECT_EQ(refs_in_solver[0], 2u);
    EXPECT_EQ(refs_in_solver[1], 2u);
    EXPECT_EQ(map_was_null, !present);
    if (c.map) EXPECT_EQ(seen, JsonValue::parse(*c.map));
    EXPECT_EQ(stderr_, "");
  } else {
    ASSERT_NE(error, nullptr);
    // The host gets a fixed message without a cause; the reader's error appears only in the
    // diagnostic on standard error.
    EXPECT_EQ(error->message(), "Panic occurred calling solve_challenge");
    EXPECT_EQ(error->cause(), nullptr);
    EXPECT_EQ(entry_test::solver_calls(), 0);
    expect_diagnostic(stderr_, "kav-binary/src/entry_point.cpp",
                      std::string(kav::kResultCheckFailed) + ": " + c.fault.debug_string());
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoint, HyperparameterText, testing::ValuesIn(kTextCases));

TEST_F(EntryPoint, SolverErrorReachesTheHostUnchanged) {
  kav::Error* made = nullptr;
  entry_test::set_solver([&](entry_test::SolverCall& call) -> kav::Result<void> {
    EXPECT_EQ(call.challenge, challenge());
    EXPECT_EQ(call.device_properties, &properties_);
    EXPECT_EQ(call.save_solution.context, &save_context_);
    EXPECT_EQ(call.save_solution.table, &table_);
    const auto* solution = reinterpret_cast<const kav_challenges::hypergraph::Solution*>(&made);
    kav::ErrorPtr refused = call.save_solution(*solution);
    EXPECT_EQ(g_saved, solution);
    EXPECT_EQ(refused->message(), "save failed");
    auto error = kav::Error::context(std::move(refused), "solver gave up");
    made = error.get();
    return kav::fail(std::move(error));
  });
  const kav::ErrorPtr error = call(host_text(R"({"k":"v"})", 64));
  // Pointer equality shows that the very object the solver made comes back, not a copy or a
  // wrapper.
  EXPECT_EQ(error.get(), made);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->to_string(), "solver gave up: save failed");
  EXPECT_EQ(g_save_calls, 1);
  EXPECT_EQ(stderr_, "");
}

TEST_F(EntryPoint, FaultInTheSolverBecomesThePanicError) {
  entry_test::set_solver([&](entry_test::SolverCall& call) -> kav::Result<void> {
    kav::fault("index out of bounds: the len is 3 but the index is 7");
  });
  const kav::ErrorPtr error = call(host_text(R"({"map":"released by the guard"})", 40));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message(), "Panic occurred calling solve_challenge");
  EXPECT_EQ(error->cause(), nullptr);
  EXPECT_EQ(entry_test::solver_calls(), 1);
  expect_diagnostic(stderr_, "tests/entry/entry_point_test.cpp",
                    "index out of bounds: the len is 3 but the index is 7");
  EXPECT_EQ(__thread_local_fault_depth, 0u);
}

TEST_F(EntryPoint, GuardCommitsPendingWorkWhenItReturns) {
  constexpr std::int64_t kPending = 1000;
  std::int64_t fuel_at_fault = 0;
  std::int64_t fuel_in_clean_up = 0;
  std::int64_t pending_in_clean_up = 0;
  // The destructor runs while the fault unwinds the solver, so it reads the counters after the
  // fault but before the guard returns.
  struct Snapshot {
    std::int64_t& fuel;
    std::int64_t& pending;
    ~Snapshot() {
      fuel = __fuel_remaining;
      pending = __thread_local_fuel_used;
    }
  };
  entry_test::set_solver([&](entry_test::SolverCall&) -> kav::Result<void> {
    Snapshot snapshot{fuel_in_clean_up, pending_in_clean_up};
    __thread_local_fuel_used += kPending;
    fuel_at_fault = __fuel_remaining;
    kav::fault("boom");
  });
  const kav::ErrorPtr error = call(host_text("{}", 2));
  ASSERT_NE(error, nullptr);
  // Nothing was charged between the fault and the clean-up, the diagnostic's own work included...
  EXPECT_EQ(fuel_in_clean_up, fuel_at_fault);
  EXPECT_GT(pending_in_clean_up, kPending);
  // ...and the guard's return charged all of it, with the clean-up after the snapshot.
  EXPECT_EQ(__thread_local_fuel_used, 0);
  // If the diagnostic added 50 units, the snapshot would read 1050, and the budget would have to
  // end more than 1050 below its value at the fault.
  EXPECT_GT(fuel_at_fault - __fuel_remaining, pending_in_clean_up);
}

// A runtime_error does not come from kav::fault, so the guard ends the process instead of turning
// it into the panic error.
TEST_F(EntryPoint, ForeignExceptionAborts) {
  entry_test::set_solver([](entry_test::SolverCall&) -> kav::Result<void> { throw std::runtime_error("host"); });
  EXPECT_DEATH(call_without_text(false),
               "fatal runtime error: a foreign exception reached the fault guard of entry_point");
}

TEST_F(EntryPoint, FaultDuringCleanUpAborts) {
  struct FaultsWhenReleased {
    // Destructors are noexcept by default; without noexcept(false) the second fault could not
    // leave this one.
    ~FaultsWhenReleased() noexcept(false) { kav::fault("release failed"); }
  };
  entry_test::set_solver([](entry_test::SolverCall&) -> kav::Result<void> {
    FaultsWhenReleased held;
    kav::fault("first");
  });
  // Three diagnostics must follow one another: the original fault, the one raised by the
  // destructor, and the one that reports a fault during clean-up.
  EXPECT_DEATH(call_without_text(false),
               "\nfirst\n\nthread '<unnamed>' faulted at [^\n]*\nrelease failed\n\nthread "
               "'<unnamed>' faulted at [^\n]*\na fault occurred during clean-up");
}

TEST(Help, WritesOneLine) {
  kav_test::Capture captured_out(STDOUT_FILENO);
  help();
  EXPECT_EQ(captured_out.text(), "No help information available.\n");
}

// Writes to /dev/full fail for lack of space. The stream is reopened in the death test's child
// process, so the parent keeps its standard output. The first diagnostic comes from the failed
// write, the second from the boundary of help, which has no error to return.
TEST(HelpDeathTest, FailedWriteAborts) {
  EXPECT_DEATH(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::abort();
        help();
      },
      "faulted at kav-algorithms/src/hypergraph/hyper_improved/help.cpp:[0-9]+:[0-9]+:\nfailed printing to "
      "stdout: No space left on device\n\nthread '<unnamed>' faulted at kav-binary/src/entry_point.cpp:[0-9]+:[0-9]+:"
      "\na fault reached a function that cannot pass it on: help\n");
}

}  // namespace
