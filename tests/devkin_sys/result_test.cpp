// DriverError's names and texts, its conversion into kav::Error, and the driver result functions, run
// in-process against the fake driver (fake_driver_*.cpp), which this executable finds as libcuda.so.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devkin/result.hpp"
#include "devkin/sys.hpp"
#include "kav/fault.hpp"
#include "support/capture.hpp"

namespace {

using devkin::driver::DriverError;
using devkin::driver::DriverResult;
namespace r = devkin::driver::result;

struct Fake {
  void (*set_result)(int) = nullptr;
  unsigned long (*calls)() = nullptr;
};

// Looks the controls up through the handle that the device layer itself opened, so the code set
// and the calls counted belong to the same library instance that the result functions use. The
// static is filled on first use, which also loads the driver table if nothing has done so yet.
const Fake& fake() {
  static const Fake f = [] {
    void* lib = devkin::sys::culib().library;
    Fake out;
    out.set_result = reinterpret_cast<void (*)(int)>(dlsym(lib, "fake_driver_set_result"));
    out.calls = reinterpret_cast<unsigned long (*)()>(dlsym(lib, "fake_driver_calls"));
    // A missing symbol means that the loaded library is not the fake driver. Stopping the whole
    // executable here avoids later calls through a null pointer.
    if (out.set_result == nullptr || out.calls == nullptr) std::abort();
    return out;
  }();
  return f;
}

// The result code is one process-wide value inside the fake library, so it is put back to 0 on
// both sides of a test; a test that ends early on an ASSERT then cannot pass its code on. The call
// counter has no reset, so tests compare it with a value read beforehand.
class WithFakeDriver : public ::testing::Test {
 protected:
  void SetUp() override { fake().set_result(0); }
  void TearDown() override { fake().set_result(0); }
};

// Binding goes through the table in alphabetical order of the exported names, each name once.
TEST(DriverTable, EntryPointsAreInAlphabeticalOrder) {
  const auto& names = devkin::sys::kDriverEntryPointNames;
  // With fewer than two names the loop below would compare nothing and the test would pass without
  // checking anything.
  ASSERT_GT(devkin::sys::kDriverEntryPointCount, 1u);
  // Comparing neighbours is enough, since the order carries over to names further apart. The
  // comparison is strict, so a name listed twice gives strcmp 0 and fails too.
  for (std::size_t i = 1; i < devkin::sys::kDriverEntryPointCount; ++i)
    EXPECT_LT(std::strcmp(names[i - 1], names[i]), 0) << names[i - 1] << " before " << names[i];
}

// Checks the table from two sides: the scan proves which codes have a name and that no others do,
// and the rows prove that each name belongs to its code. A new code therefore needs a change to
// the ranges, the total and the rows.
TEST(DriverErrorNames, TableHoldsThePublishedCodesAndOutOfFuel) {
  struct Range {
    std::uint32_t first, last;
  };
  // Both ends are inclusive, and a code with no neighbour is a range of one. The gaps matter as
  // much as the ranges: 203, 204, 706 and 707, for example, must have no name.
  const Range published[] = {{0, 8},     {34, 34},   {46, 46},   {100, 102},  {200, 202}, {205, 225},
                             {300, 304}, {400, 402}, {500, 500}, {600, 600},  {700, 705}, {708, 720},
                             {800, 812}, {900, 915}, {999, 999}, {1000, 1000}};
  int named = 0;
  // Runs well past 1000, the highest named code, so that stray entries above it are noticed as
  // well.
  for (std::uint32_t code = 0; code < 5000; ++code) {
    bool in_range = false;
    for (const Range& rg : published) in_range = in_range || (code >= rg.first && code <= rg.last);
    const char* name = devkin::driver::code_name(code);
    EXPECT_EQ(name != nullptr, in_range) << "code " << code;
    if (name != nullptr) ++named;
  }
  // The sizes of the ranges add up to this total: 9+1+1+3+3+21+5+3+1+1+6+13+13+16+1+1 = 98. It
  // ties the range list to a fixed count, so widening a range and the table together still fails
  // until the number is changed on purpose.
  EXPECT_EQ(named, 98);

  // Every published code under its enumerator name, with the value taken from the toolkit's header.
#define ROW(code) \
  { static_cast<std::uint32_t>(code), #code }
  // ROW takes the number from the enumerator and the text from its spelling, so the two cannot
  // drift apart through a typing slip. Code 1000 has no enumerator in the driver's header and is
  // written out by hand.
  const std::pair<std::uint32_t, const char*> rows[] = {
      ROW(CUDA_SUCCESS),
      ROW(CUDA_ERROR_INVALID_VALUE),
      ROW(CUDA_ERROR_OUT_OF_MEMORY),
      ROW(CUDA_ERROR_NOT_INITIALIZED),
      ROW(CUDA_ERROR_DEINITIALIZED),
      ROW(CUDA_ERROR_PROFILER_DISABLED),
      ROW(CUDA_ERROR_PROFILER_NOT_INITIALIZED),
      ROW(CUDA_ERROR_PROFILER_ALREADY_STARTED),
      ROW(CUDA_ERROR_PROFILER_ALREADY_STOPPED),
      ROW(CUDA_ERROR_STUB_LIBRARY),
      ROW(CUDA_ERROR_DEVICE_UNAVAILABLE),
      ROW(CUDA_ERROR_NO_DEVICE),
      ROW(CUDA_ERROR_INVALID_DEVICE),
      ROW(CUDA_ERROR_DEVICE_NOT_LICENSED),
      ROW(CUDA_ERROR_INVALID_IMAGE),
      ROW(CUDA_ERROR_INVALID_CONTEXT),
      ROW(CUDA_ERROR_CONTEXT_ALREADY_CURRENT),
      ROW(CUDA_ERROR_MAP_FAILED),
      ROW(CUDA_ERROR_UNMAP_FAILED),
      ROW(CUDA_ERROR_ARRAY_IS_MAPPED),
      ROW(CUDA_ERROR_ALREADY_MAPPED),
      ROW(CUDA_ERROR_NO_BINARY_FOR_GPU),
      ROW(CUDA_ERROR_ALREADY_ACQUIRED),
      ROW(CUDA_ERROR_NOT_MAPPED),
      ROW(CUDA_ERROR_NOT_MAPPED_AS_ARRAY),
      ROW(CUDA_ERROR_NOT_MAPPED_AS_POINTER),
      ROW(CUDA_ERROR_ECC_UNCORRECTABLE),
      ROW(CUDA_ERROR_UNSUPPORTED_LIMIT),
      ROW(CUDA_ERROR_CONTEXT_ALREADY_IN_USE),
      ROW(CUDA_ERROR_PEER_ACCESS_UNSUPPORTED),
      ROW(CUDA_ERROR_INVALID_PTX),
      ROW(CUDA_ERROR_INVALID_GRAPHICS_CONTEXT),
      ROW(CUDA_ERROR_NVLINK_UNCORRECTABLE),
      ROW(CUDA_ERROR_JIT_COMPILER_NOT_FOUND),
      ROW(CUDA_ERROR_UNSUPPORTED_PTX_VERSION),
      ROW(CUDA_ERROR_JIT_COMPILATION_DISABLED),
      ROW(CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY),
      ROW(CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC),
      ROW(CUDA_ERROR_INVALID_SOURCE),
      ROW(CUDA_ERROR_FILE_NOT_FOUND),
      ROW(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND),
      ROW(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED),
      ROW(CUDA_ERROR_OPERATING_SYSTEM),
      ROW(CUDA_ERROR_INVALID_HANDLE),
      ROW(CUDA_ERROR_ILLEGAL_STATE),
      ROW(CUDA_ERROR_LOSSY_QUERY),
      ROW(CUDA_ERROR_NOT_FOUND),
      ROW(CUDA_ERROR_NOT_READY),
      ROW(CUDA_ERROR_ILLEGAL_ADDRESS),
      ROW(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES),
      ROW(CUDA_ERROR_LAUNCH_TIMEOUT),
      ROW(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING),
      ROW(CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED),
      ROW(CUDA_ERROR_PEER_ACCESS_NOT_ENABLED),
      ROW(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE),
      ROW(CUDA_ERROR_CONTEXT_IS_DESTROYED),
      ROW(CUDA_ERROR_ASSERT),
      ROW(CUDA_ERROR_TOO_MANY_PEERS),
      ROW(CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED),
      ROW(CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED),
      ROW(CUDA_ERROR_HARDWARE_STACK_ERROR),
      ROW(CUDA_ERROR_ILLEGAL_INSTRUCTION),
      ROW(CUDA_ERROR_MISALIGNED_ADDRESS),
      ROW(CUDA_ERROR_INVALID_ADDRESS_SPACE),
      ROW(CUDA_ERROR_INVALID_PC),
      ROW(CUDA_ERROR_LAUNCH_FAILED),
      ROW(CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE),
      ROW(CUDA_ERROR_NOT_PERMITTED),
      ROW(CUDA_ERROR_NOT_SUPPORTED),
      ROW(CUDA_ERROR_SYSTEM_NOT_READY),
      ROW(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH),
      ROW(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE),
      ROW(CUDA_ERROR_MPS_CONNECTION_FAILED),
      ROW(CUDA_ERROR_MPS_RPC_FAILURE),
      ROW(CUDA_ERROR_MPS_SERVER_NOT_READY),
      ROW(CUDA_ERROR_MPS_MAX_CLIENTS_REACHED),
      ROW(CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED),
      ROW(CUDA_ERROR_MPS_CLIENT_TERMINATED),
      ROW(CUDA_ERROR_CDP_NOT_SUPPORTED),
      ROW(CUDA_ERROR_CDP_VERSION_MISMATCH),
      ROW(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED),
      ROW(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED),
      ROW(CUDA_ERROR_STREAM_CAPTURE_MERGE),
      ROW(CUDA_ERROR_STREAM_CAPTURE_UNMATCHED),
      ROW(CUDA_ERROR_STREAM_CAPTURE_UNJOINED),
      ROW(CUDA_ERROR_STREAM_CAPTURE_ISOLATION),
      ROW(CUDA_ERROR_STREAM_CAPTURE_IMPLICIT),
      ROW(CUDA_ERROR_CAPTURED_EVENT),
      ROW(CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD),
      ROW(CUDA_ERROR_TIMEOUT),
      ROW(CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE),
      ROW(CUDA_ERROR_EXTERNAL_DEVICE),
      ROW(CUDA_ERROR_INVALID_CLUSTER_SIZE),
      ROW(CUDA_ERROR_FUNCTION_NOT_LOADED),
      ROW(CUDA_ERROR_INVALID_RESOURCE_TYPE),
      ROW(CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION),
      ROW(CUDA_ERROR_UNKNOWN),
      {1000, "KAV_ERROR_OUT_OF_FUEL"},
  };
#undef ROW
  // EXPECT_STREQ compares the characters and accepts a null pointer, so a code missing from the
  // table is reported as a failure instead of crashing the test.
  for (const auto& [code, name] : rows) EXPECT_STREQ(devkin::driver::code_name(code), name) << code;
}

// The debug text names the code from our table and quotes the driver's message; a code outside the
// table prints as its number; a failing cuGetErrorString gives the fixed fallback message.
TEST_F(WithFakeDriver, DebugAndDisplayTexts) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {999, R"(DriverError(CUDA_ERROR_UNKNOWN, "fake message 999"))"},
      {201, R"(DriverError(CUDA_ERROR_INVALID_CONTEXT, "fake message 201"))"},
      {700, R"(DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, "<Failure when calling cuGetErrorString()>"))"},
      {702, R"(DriverError(CUDA_ERROR_LAUNCH_TIMEOUT, "say \"hi\"\\\n\tbell\u{7}"))"},
      // Bytes from 0x80 up are escaped like the control bytes, so the text stays ASCII.
      {703, R"(DriverError(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING, "caf\u{c3}\u{a9} \u{ff}\u{7f}"))"},
      {1234, R"(DriverError(1234, "fake message 1234"))"},
      {1000, R"(DriverError(KAV_ERROR_OUT_OF_FUEL, "ran out of fuel"))"},
  };
  for (const auto& [code, text] : cases) {
    const DriverError e(code);
    EXPECT_EQ(e.debug_text(), text);
    EXPECT_EQ(e.display_text(), text);
  }
}

TEST_F(WithFakeDriver, NamesAndMessagesComeFromTheDriverExceptForOutOfFuel) {
  // Code 2 is also in our own table, as CUDA_ERROR_OUT_OF_MEMORY. Getting "fake name 2" back shows
  // that error_name asks the driver, unlike debug_text, which prints the table's name.
  auto name = DriverError(2u).error_name();
  ASSERT_TRUE(name);
  EXPECT_STREQ(*name, "fake name 2");
  auto message = DriverError(2u).error_string();
  ASSERT_TRUE(message);
  EXPECT_STREQ(*message, "fake message 2");

  // A failing driver call comes back as its own DriverError.
  EXPECT_EQ(DriverError(704u).error_name(), tl::unexpected(DriverError(1u)));
  // The error is about the lookup, not about the code being looked up: the fake refuses 700 by
  // returning 1, so the caller sees DriverError(1). Code 700 still has a name, which is why the
  // name lookup above uses 704.
  EXPECT_EQ(DriverError(700u).error_string(), tl::unexpected(DriverError(1u)));

  // 1000 is answered without any driver call.
  const unsigned long before = fake().calls();
  // The counter was read just before, and everything from here to the final comparison must leave
  // it alone, including the debug text and the conversion. Any driver call added to one of these
  // paths for code 1000 changes the count and fails the test.
  const DriverError fuel(devkin::driver::KAV_ERROR_OUT_OF_FUEL);
  EXPECT_STREQ(*fuel.error_name(), "KAV_ERROR_OUT_OF_FUEL");
  EXPECT_STREQ(*fuel.error_string(), "ran out of fuel");
  (void)fuel.debug_text();
  (void)devkin::driver::to_error(fuel);
  EXPECT_EQ(fake().calls(), before);
}

TEST_F(WithFakeDriver, ConversionIntoErrorKeepsTheDriverError) {
  // One code for each way a text is formed: 1000 is answered without the driver, 2 is named by the
  // table, and 1234 is outside it and prints as a number.
  for (std::uint32_t code : {1000u, 2u, 1234u}) {
    const DriverError e(code);
    kav::ErrorPtr error = devkin::driver::to_error(e);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), e.display_text());
    EXPECT_EQ(error->cause(), nullptr);
    ASSERT_NE(error->payload<DriverError>(), nullptr);
    EXPECT_EQ(*error->payload<DriverError>(), e);

    // Still recoverable by type when a caller wraps it.
    kav::ErrorPtr wrapped = kav::Error::context(std::move(error), "while solving");
    // The wrapping moved the original error away, so from here on only wrapped may be used. The
    // outer error adds just a message; find_payload has to reach the DriverError of the error
    // inside it.
    ASSERT_NE(wrapped->find_payload<DriverError>(), nullptr);
    EXPECT_EQ(wrapped->find_payload<DriverError>()->code, code);
  }

  // Covers both sides of to_result: a failure keeps the DriverError as its payload, with code 2
  // still readable, and a success hands its value 5 through.
  kav::Result<int> failed = devkin::driver::to_result(DriverResult<int>(tl::unexpected(DriverError(2u))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->payload<DriverError>()->code, 2u);
  EXPECT_EQ(*devkin::driver::to_result(DriverResult<int>(5)), 5);
}

// Every result function calls its one entry point once, passes a non-zero code on unchanged as a
// DriverError, and succeeds on 0 even when the driver wrote no out-value.
TEST_F(WithFakeDriver, ResultFunctionsMapTheCodeOfTheirEntryPoint) {
  using Call = std::function<std::optional<std::uint32_t>()>;
  // Success is nullopt rather than 0, so an error that wrongly carried code 0 would still differ
  // from a success in the comparison below.
  auto code_of = [](const auto& result) -> std::optional<std::uint32_t> {
    if (result) return std::nullopt;
    return result.error().code;
  };
  // A made-up address will do, like the null handles below, because the generic entry points of
  // the fake read no arguments. An exception is cuModuleLoadData, which copies its image when the
  // code is 0, so an image passed to it must be a real string.
  const CUdeviceptr ptr = 0x1000;
  CUmemLocation location{};
  // CASE stores the expression's text as a label next to a lambda that runs it later, once the
  // result code has been set and the counter read. The lambdas capture by reference, so ptr,
  // location and code_of must live as long as this list. A new result function is covered only
  // once it gets a row here.
  const std::vector<std::pair<const char*, Call>> calls = {
#define CASE(expr)                       \
  {                                      \
#expr, [&] { return code_of(expr); } \
  }
      CASE(r::init()),
      CASE(r::device::get(0)),
      CASE(r::device::get_count()),
      CASE(r::device::total_mem(0)),
      CASE(r::device::get_attribute(0, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED)),
      CASE(r::device::get_name(0)),
      CASE(r::device::get_uuid(0)),
      CASE(r::function::set_function_attribute(nullptr, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1)),
      CASE(r::function::set_function_cache_config(nullptr, CU_FUNC_CACHE_PREFER_L1)),
      CASE(r::occupancy::available_dynamic_shared_mem_per_block(nullptr, 1, 32)),
      CASE(r::occupancy::max_active_block_per_multiprocessor(nullptr, 32, 0)),
      CASE(r::occupancy::max_active_block_per_multiprocessor_with_flags(nullptr, 32, 0, 0)),
      CASE(r::occupancy::max_potential_block_size(nullptr, nullptr, 0, 0)),
      CASE(r::occupancy::max_potential_block_size_with_flags(nullptr, nullptr, 0, 0, 0)),
      CASE(r::primary_ctx::retain(0)),
      CASE(r::primary_ctx::release(0)),
      CASE(r::ctx::set_current(nullptr)),
      CASE(r::ctx::get_current()),
      CASE(r::ctx::set_flags(4)),
      CASE(r::ctx::synchronize()),
      CASE(r::stream::create(r::stream::StreamKind::NonBlocking)),
      CASE(r::stream::synchronize(nullptr)),
      CASE(r::stream::destroy(nullptr)),
      CASE(r::stream::wait_event(nullptr, nullptr, 0)),
      CASE(r::stream::attach_mem_async(nullptr, ptr, 4, 0)),
      CASE(r::stream::launch_host_function(nullptr, nullptr, nullptr)),
      CASE(r::stream::begin_capture(nullptr, CU_STREAM_CAPTURE_MODE_GLOBAL)),
      CASE(r::stream::end_capture(nullptr)),
      CASE(r::stream::is_capturing(nullptr)),
      CASE(r::malloc_async(nullptr, 16)),
      CASE(r::malloc_sync(16)),
      CASE(r::malloc_managed(16, 1)),
      CASE(r::malloc_host(16, 0)),
      CASE(r::free_host(nullptr)),
      CASE(r::mem_advise(ptr, 4, CU_MEM_ADVISE_SET_READ_MOSTLY, location)),
      CASE(r::mem_prefetch_async(ptr, 4, location, nullptr)),
      CASE(r::free_async(ptr, nullptr)),
      CASE(r::memory_free(ptr)),
      CASE(r::memset_d8_async(ptr, 0, 4, nullptr)),
      CASE(r::memset_d8_sync(ptr, 0, 4)),
      CASE(r::memcpy_dtod_async(ptr, ptr, 4, nullptr)),
      CASE(r::memcpy_dtod_sync(ptr, ptr, 4)),
      CASE(r::mem_get_info()),
      CASE(r::module::load("kernels.so")),
      CASE(r::module::load_data("image")),
      CASE(r::module::get_function(nullptr, "finalize_kernel")),
      CASE(r::module::unload(nullptr)),
      CASE(r::event::create(2)),
      CASE(r::event::record(nullptr, nullptr)),
      CASE(r::event::elapsed(nullptr, nullptr)),
      CASE(r::event::query(nullptr)),
      CASE(r::event::synchronize(nullptr)),
      CASE(r::event::destroy(nullptr)),
      CASE(r::external_memory::import_external_memory_opaque_fd(3, 4096)),
      CASE(r::external_memory::destroy_external_memory(nullptr)),
      CASE(r::external_memory::get_mapped_buffer(nullptr, 0, 4096)),
      CASE(r::graph::instantiate(nullptr, 0)),
      CASE(r::graph::exec_destroy(nullptr)),
      CASE(r::graph::destroy(nullptr)),
      CASE(r::graph::launch(nullptr, nullptr)),
#undef CASE
  };
  // Code 600 is CUDA_ERROR_NOT_READY, so event::query is held to returning it as an error and not
  // as some other kind of answer. In the 0 round the generic entry points leave the out-values
  // unwritten, yet each call must succeed; get_name(0) passes because the fake writes a terminated
  // name for device 0.
  for (std::uint32_t code : {2u, 600u, 0u}) {
    fake().set_result(static_cast<int>(code));
    for (const auto& [name, call] : calls) {
      const unsigned long before = fake().calls();
      const std::optional<std::uint32_t> got = call();
      // The counter only grows, so the difference is what this one call added. A second driver
      // call, for instance to fetch a message while building the error, would make it 2.
      EXPECT_EQ(fake().calls() - before, 1u) << name;
      if (code == 0)
        EXPECT_EQ(got, std::nullopt) << name;
      else
        EXPECT_EQ(got, code) << name;
    }
  }
}

TEST_F(WithFakeDriver, GetCurrentOfAThreadWithoutContextIsAbsent) {
  // With code 0 the fake reports success and writes a null context. There are two layers to check:
  // the result itself holds a value, and the optional inside it is empty.
  auto current = r::ctx::get_current();
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::nullopt);
}

TEST_F(WithFakeDriver, DeviceNameDecodesUpToTheFirstZeroByte) {
  // For device 2, after the a, byte 80 gives one U+FFFD and the cut-off E2 82 gives one together.
  // After the b, C0 and AF give one each and ED A0 80 gives three, which makes five; the final F0
  // 9F 98 gives one. Device 4 fills 127 of the 128 bytes, the longest name that still has room for
  // its zero byte.
  const std::pair<CUdevice, std::string> cases[] = {
      {0, "Fake GPU 0"},
      {3, ""},
      {4, std::string(127, 'y')},
      // Each maximal invalid subsequence becomes one U+FFFD; valid sequences pass through.
      {2, "a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u00E9\U0001F600\uFFFD"},
  };
  for (const auto& [device, name] : cases) {
    auto got = r::device::get_name(device);
    ASSERT_TRUE(got) << device;
    EXPECT_EQ(*got, name) << device;
  }
  // Ordinal 9 is unknown to the fake, which answers 101; that code must come back as the error,
  // not as an empty name.
  EXPECT_EQ(r::device::get_name(9), tl::unexpected(DriverError(101u)));
}

// For device 1 the fake fills all 128 bytes and still returns 0. There is no driver code to
// report, so the missing terminator surfaces as a kav::Fault and not as a DriverError.
TEST_F(WithFakeDriver, DeviceNameWithoutZeroByteFaults) {
  // Must be in place before the call, because the source location checked at the end is written to
  // stderr while the fault is raised.
  kav_test::Capture captured(STDERR_FILENO);
  try {
    (void)r::device::get_name(1);
    ADD_FAILURE() << "no fault";
  } catch (const kav::Fault& f) {
    EXPECT_EQ(f.message(), "No null byte was present");
  }
  const std::string err = captured.text();
  // The match stops at the colon, so the line number is left open and edits to that source file do
  // not break the test.
  EXPECT_NE(err.find("devkin/src/driver/result.cpp:"), std::string::npos) << err;
}

}  // namespace
