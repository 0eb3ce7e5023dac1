// NVRTC's call sequence and every failure path of compile, on the stand-in NVRTC whose calls can be
// made to fail one by one (the real compiler is exercised in nvrtc_test.cpp).
#include "devkin/nvrtc/safe.hpp"
#include "fixture.hpp"

namespace {

using namespace vendor_test;
using namespace devkin::nvrtc;
using namespace devkin::nvrtc::safe;
using devkin::Ptx;

// The tests read logged calls by index, count live objects and arm failures, so each begins and
// ends with vendor_reset and takes nothing over from its neighbour.
class NvrtcStandIn : public testing::Test {
 protected:
  void SetUp() override { vendor_reset(); }
  void TearDown() override { vendor_reset(); }

  // Turns a failed creation into an exception, so a test can use the program directly inside an
  // expression. The fixed name k.cu is what the tests later look for in the call log and in the
  // compiler's log.
  static Program program(const std::string& source) {
    auto p = Program::create(source, std::string("k.cu"));
    if (!p) throw std::runtime_error(p.error().debug_text());
    return std::move(*p);
  }
};

TEST_F(NvrtcStandIn, CompilePassesTheOptionsAndReturnsTheReportedBytes) {
  CompileOptions none;
  auto ptx = compile(program("__global__ void k() {}"), none);
  ASSERT_TRUE(ptx) << ptx.error().debug_text();
  EXPECT_NE(vendor_calls_of("nvrtcCompileProgram").at(0).find("(n=0, options=[])"), std::string::npos);
  const auto& bytes = std::get<Ptx::Image>(ptx->kind).bytes;
  const std::string text = to_src(*ptx);
  // The image keeps the terminating zero that NVRTC counts in its reported size, while to_src
  // leaves it out, hence the difference of one.
  EXPECT_EQ(bytes.size(), text.size() + 1);
  EXPECT_NE(text.find(".entry k.cu()"), std::string::npos);
  // The list ends with nvrtcDestroyProgram although the test never asks for it: the program handed
  // to compile is a temporary, gone by the end of that statement.
  EXPECT_EQ(vendor_calls(), (std::vector<std::string>{"nvrtcCreateProgram", "nvrtcCompileProgram", "nvrtcGetPTXSize",
                                                      "nvrtcGetPTX", "nvrtcDestroyProgram"}));
  EXPECT_NE(vendor_log().at(0).find("(name=k.cu, headers=0)"), std::string::npos);

  // Without this, at(0) below would still find the first compile call with its empty option list.
  vendor_clear_log();
  CompileOptions some;
  some.fmad = false;
  // fmad and force_fmad are separate fields with a text each, so both --fmad options are passed,
  // in this order. A maxrregcount of 0 is passed too, which keeps it distinct from a count that
  // was not set.
  some.force_fmad = true;
  some.maxrregcount = 0;
  (void)compile(program("__global__ void k() {}"), some);
  EXPECT_NE(
      vendor_calls_of("nvrtcCompileProgram").at(0).find("(n=3, options=[--fmad=false --fmad=true --maxrregcount=0])"),
      std::string::npos);
  EXPECT_EQ(vendor_live_objects(), 0u);
}

TEST_F(NvrtcStandIn, FailedCompilationFetchesTheLogThenReleasesTheProgram) {
  auto ptx = compile(program("int x;\n#error broken here\nint y;"), CompileOptions{});
  ASSERT_FALSE(ptx);
  EXPECT_EQ(ptx.error().kind, CompileError::Kind::CompileError);
  EXPECT_EQ(ptx.error().log, "k.cu: error: #error broken here\n");
  // Neither PTX call appears here: after a failed compile the log is fetched instead of the code.
  EXPECT_EQ(vendor_calls(),
            (std::vector<std::string>{"nvrtcCreateProgram", "nvrtcCompileProgram", "nvrtcGetProgramLogSize",
                                      "nvrtcGetProgramLog", "nvrtcDestroyProgram"}));
  EXPECT_EQ(vendor_live_objects(), 0u);
}

TEST_F(NvrtcStandIn, FailuresAfterTheCompileCall) {
  // Fetching the compiled code fails: GetPtxError, the program still released.
  for (const char* entry : {"nvrtcGetPTXSize", "nvrtcGetPTX"}) {
    vendor_fail_call(entry, 1, NVRTC_ERROR_OUT_OF_MEMORY);
    auto ptx = compile(program("__global__ void k() {}"), CompileOptions{});
    ASSERT_FALSE(ptx) << entry;
    EXPECT_EQ(ptx.error().debug_text(), "GetPtxError(NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY))") << entry;
    EXPECT_EQ(vendor_live_objects(), 0u) << entry;
  }
  // Creation fails: CreationError.
  vendor_fail_call("nvrtcCreateProgram", 1, NVRTC_ERROR_PROGRAM_CREATION_FAILURE);
  auto created = Program::create("x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().debug_text(), "CreationError(NvrtcError(NVRTC_ERROR_PROGRAM_CREATION_FAILURE))");
}

TEST_F(NvrtcStandIn, LogAndDestroyFailuresAreFaults) {
  std::string diagnostic;
  vendor_fail_call("nvrtcGetProgramLog", 1, NVRTC_ERROR_INTERNAL_ERROR);
  // The source must fail to compile, because the log is fetched on that path and the armed failure
  // would otherwise not be reached.
  std::string message = fault_message([] { (void)compile(program("#error x"), CompileOptions{}); }, &diagnostic);
  EXPECT_EQ(message, std::string(kav::kResultCheckFailed) + ": NvrtcError(NVRTC_ERROR_INTERNAL_ERROR)");
  EXPECT_NE(diagnostic.find("devkin/src/nvrtc/safe.cpp:"), std::string::npos) << diagnostic;
  // The program was released while the fault unwound.
  EXPECT_EQ(vendor_call_count("nvrtcDestroyProgram"), 1u);
  EXPECT_EQ(vendor_live_objects(), 0u);

  vendor_fail_call("nvrtcDestroyProgram", 1, NVRTC_ERROR_INVALID_PROGRAM);
  // The lambda creates a program and drops it at once, so the armed destroy failure comes up as
  // the scope ends.
  message = fault_message([] { Program p = program("x"); }, &diagnostic);
  EXPECT_EQ(message, std::string(kav::kResultCheckFailed) + ": NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)");
  EXPECT_NE(diagnostic.find("devkin/src/nvrtc/safe.cpp:"), std::string::npos);
}

TEST_F(NvrtcStandIn, ResultLayerFetchesAreTwins) {
  // The result layer works on the bare handle, so p stays a named local that outlives the calls
  // below.
  Program p = program("__global__ void k() {}");
  must(result::compile_program(p.handle(), {}));
  const auto ptx = must(result::get_ptx(p.handle()));
  const auto log = must(result::get_program_log(p.handle()));
  EXPECT_EQ(log, std::vector<char>{'\0'});  // the reported size, the zero included
  EXPECT_EQ(ptx.back(), '\0');
  // The count of 1 runs from the moment of arming: the log size was already fetched successfully
  // above, and it is the next fetch that fails.
  vendor_fail_call("nvrtcGetProgramLogSize", 1, NVRTC_ERROR_INVALID_INPUT);
  // At this layer a failed log fetch comes back as an error value, where compile turns one into a
  // fault.
  EXPECT_EQ(result::get_program_log(p.handle()).error(), NvrtcError(NVRTC_ERROR_INVALID_INPUT));
  vendor_fail_call("nvrtcGetPTX", 1, NVRTC_ERROR_INVALID_INPUT);
  EXPECT_EQ(result::get_ptx(p.handle()).error(), NvrtcError(NVRTC_ERROR_INVALID_INPUT));
}

}  // namespace
