// Runtime compilation against the toolkit's own NVRTC, found by the wrappers' discovery; the option
// texts and the error texts need no library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devkin/lib.hpp"
#include "devkin/nvrtc/safe.hpp"
#include "kav/fault.hpp"
#include "support/capture.hpp"

namespace {

using namespace devkin::nvrtc;
using namespace devkin::nvrtc::safe;
using devkin::Ptx;

// True when one of the file names the loader tries opens on this machine.
bool nvrtc_present() {
  // Opening a candidate is the whole check, so the library is closed again at once and nothing is
  // compiled here. The first name that opens settles the answer.
  for (const std::string& name : devkin::get_lib_name_candidates("nvrtc")) {
    if (void* lib = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(lib);
      return true;
    }
  }
  return false;
}

class RealNvrtc : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests on this fixture are
  // reported as skipped rather than failed on a machine without the toolkit. The plain TEST cases
  // further down don't use the fixture and run there as well.
  void SetUp() override {
    if (!nvrtc_present()) GTEST_SKIP() << "no NVRTC library under any of its candidate names (CUDA toolkit absent)";
  }
};

// The lowest architecture every toolkit of the CUDA 12/13 line compiles for.
constexpr const char* kArch = "compute_75";

// Throws when creation fails, so that the tests' assertions deal with compile alone. The name
// matters where a test searches the compiler's log for it, as with broken.cu.
Program program(const std::string& source, const char* name = "test.cu") {
  auto p = Program::create(source, std::string(name));
  if (!p) throw std::runtime_error(p.error().debug_text());
  return std::move(*p);
}

TEST_F(RealNvrtc, CompilesAKernelToPtxWithItsEntry) {
  CompileOptions options;
  options.gpu_architecture = kArch;
  // The architecture set just above comes back in the PTX as its .target line: compute_75 gives
  // the sm_75 checked at the end.
  options.fmad = false;
  auto ptx =
      compile(program(R"(extern "C" __global__ void add_one(int* x) { x[threadIdx.x] += 1; })"), std::move(options));
  ASSERT_TRUE(ptx) << ptx.error().debug_text();
  // get_if yields null for another form of Ptx, which the assertion reports, where std::get would
  // throw.
  const auto* image = std::get_if<Ptx::Image>(&ptx->kind);
  ASSERT_NE(image, nullptr);
  // The image is exactly what NVRTC reported: the text and its terminating zero.
  ASSERT_FALSE(image->bytes.empty());
  EXPECT_EQ(image->bytes.back(), '\0');
  const std::string text = to_src(*ptx);
  EXPECT_EQ(text.size() + 1, image->bytes.size());
  EXPECT_NE(text.find(".entry add_one"), std::string::npos) << text;
  EXPECT_NE(text.find(".target sm_75"), std::string::npos);
}

TEST_F(RealNvrtc, BrokenSourceGivesTheCompileErrorWithOptionsAndLog) {
  CompileOptions options;
  options.gpu_architecture = kArch;
  // A harmless define, there to show that the error carries the extra options after the named
  // ones, in the order they were passed.
  options.extra_options = {"-DWIDTH=4"};
  auto ptx =
      compile(program("__global__ void broken(int* x) { x[0] = undeclared_name; }", "broken.cu"), std::move(options));
  ASSERT_FALSE(ptx);
  const CompileError& e = ptx.error();
  EXPECT_EQ(e.kind, CompileError::Kind::CompileError);
  EXPECT_EQ(e.nvrtc, NvrtcError(NVRTC_ERROR_COMPILATION));
  EXPECT_EQ(e.options, (std::vector<std::string>{"--gpu-architecture=compute_75", "-DWIDTH=4"}));
  // The compiler's log names the program and the offending identifier; the text is NVRTC's.
  EXPECT_NE(e.log.find("broken.cu"), std::string::npos) << e.log;
  EXPECT_NE(e.log.find("undeclared_name"), std::string::npos) << e.log;
  // NVRTC's log size counts a terminating zero, which must not end up in the string.
  EXPECT_EQ(e.log.find('\0'), std::string::npos);
  const std::string debug = e.debug_text();
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  // The beginning and the end are compared separately because the log between them is NVRTC's own
  // wording.
  EXPECT_EQ(debug.rfind("CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: "
                        "[\"--gpu-architecture=compute_75\", \"-DWIDTH=4\"], log: \"",
                        0),
            0u)
      << debug;
  EXPECT_EQ(debug.substr(debug.size() - 3), "\" }");
  // The log's line feeds are escaped, so the text stays on one line.
  EXPECT_EQ(debug.find('\n'), std::string::npos);
  EXPECT_EQ(e.display_text(), debug);
}

TEST_F(RealNvrtc, UnknownOptionIsReportedByTheCompileCall) {
  CompileOptions options;
  options.extra_options = {"--no-such-option"};
  auto ptx = compile(program("__global__ void k() {}"), std::move(options));
  ASSERT_FALSE(ptx);
  EXPECT_EQ(ptx.error().kind, CompileError::Kind::CompileError);
  // The kind is the same as for broken source, since both come from the compile call; the NVRTC
  // code is what tells a rejected option from a compilation error.
  EXPECT_EQ(ptx.error().nvrtc, NvrtcError(NVRTC_ERROR_INVALID_OPTION));
  EXPECT_EQ(ptx.error().options, std::vector<std::string>{"--no-such-option"});
}

TEST_F(RealNvrtc, OptionWithAZeroByteIsAFault) {
  CompileOptions options;
  // The explicit length of 5 keeps the bytes after the zero; built from the bare literal the
  // string would stop at "-DA". The bytes are 45, 68, 65, 0, 66, with the zero at index 3, and
  // these are the numbers in the expected NulError(3, ...).
  options.extra_options = {std::string("-DA\0B", 5)};
  Program p = program("__global__ void k() {}");
  // The message of the fault and the place it was raised are checked separately: the first comes
  // from the exception, the second from what is written to stderr. The program is made before the
  // capture starts, so the compile call is what runs under it.
  kav_test::Capture captured_stderr(STDERR_FILENO);
  bool faulted = false;
  try {
    (void)compile(std::move(p), std::move(options));
  } catch (const kav::Fault& f) {
    faulted = true;
    EXPECT_NE(f.message().find("NulError(3, [45, 68, 65, 0, 66])"), std::string::npos) << f.message();
  }
  const std::string err = captured_stderr.text();
  EXPECT_TRUE(faulted);
  EXPECT_NE(err.find("devkin/src/nvrtc/result.cpp"), std::string::npos) << err;
}

// One row of the table below; what is printed on a mismatch to tell which row failed.
struct OptionsCase {
  const char* what;
  CompileOptions options;
  std::vector<std::string> texts;
};

TEST(CompileOptions, TextsInOrder) {
  CompileOptions all;
  // Setting an option to false still yields a text, as prec_sqrt and fmad show. force_fmad is the
  // exception: true adds --fmad=true and false adds nothing, which no_force checks.
  all.ftz = true;
  all.prec_sqrt = false;
  all.prec_div = true;
  all.fmad = false;
  all.force_fmad = true;
  all.maxrregcount = 0;
  // One option per path, in the order given. The space in "/a b" is neither quoted nor escaped,
  // since an option is passed as a whole string and not through a shell.
  all.include_paths = {"/a b", "rel"};
  all.gpu_architecture = "sm_90";
  all.extra_options = {"-G", "--std=c++17"};
  CompileOptions no_force;
  no_force.force_fmad = false;
  CompileOptions count_only;
  count_only.maxrregcount = 64;
  const OptionsCase cases[] = {
      {"nothing set", CompileOptions{}, {}},
      {"every row",
       all,
       {"--ftz=true", "--prec-sqrt=false", "--prec-div=true", "--fmad=false", "--fmad=true", "--maxrregcount=0",
        "--include-path=/a b", "--include-path=rel", "--gpu-architecture=sm_90", "-G", "--std=c++17"}},
      {"force_fmad false adds nothing", no_force, {}},
      {"count in decimal", count_only, {"--maxrregcount=64"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.options.to_options(), c.texts) << c.what;
}

TEST(NvrtcTexts, ErrorNamesAndVariants) {
  EXPECT_EQ(NvrtcError(6).debug_text(), "NvrtcError(NVRTC_ERROR_COMPILATION)");
  EXPECT_EQ(NvrtcError(1).display_text(), "NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY)");
  EXPECT_EQ(NvrtcError(12).debug_text(), "NvrtcError(NVRTC_ERROR_TIME_FILE_WRITE_FAILED)");
  // A code without a known name is printed as its number.
  EXPECT_EQ(NvrtcError(77).debug_text(), "NvrtcError(77)");
  EXPECT_EQ(CompileError::single(CompileError::Kind::GetPtxError, NvrtcError(4)).display_text(),
            "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(CompileError::single(CompileError::Kind::CreationError, NvrtcError(2)).debug_text(),
            "CreationError(NvrtcError(NVRTC_ERROR_PROGRAM_CREATION_FAILURE))");
  // The options and the log are quoted and escaped: the inner quote, the line feed, the tab and
  // the byte 0xff each come out as an escape. The expected text is a raw string, so its
  // backslashes stand for themselves.
  EXPECT_EQ(CompileError::compile(NvrtcError(6), {"a\"b"}, "l1\nl2\t\xff").debug_text(),
            R"(CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: ["a\"b"], log: "l1\nl2\t\xff" })");
}

// Runs body with stderr captured and returns the message of the fault it raises. A body that
// returns normally gives "no fault", which makes the caller's comparison fail with a readable
// text. Exceptions of other types pass through.
template <class F>
std::string fault_message(F&& body) {
  kav_test::Capture captured_stderr(STDERR_FILENO);
  std::string message = "no fault";
  try {
    body();
  } catch (const kav::Fault& f) {
    message = f.message();
  }
  (void)captured_stderr.text();
  return message;
}

TEST(PtxText, EachFormGivesItsText) {
  // The text ends at the first zero, so the x behind it is dropped and ".ver" remains.
  std::vector<char> bytes = {'.', 'v', 'e', 'r', '\0', 'x'};
  EXPECT_EQ(to_src(Ptx::from_image(bytes)), ".ver");
  EXPECT_EQ(to_src(Ptx::from_src("text form")), "text form");
  // The process id keeps test runs that share the temporary directory from writing the same file.
  const auto path = std::filesystem::temp_directory_path() / ("devkin_ptx_" + std::to_string(getpid()));
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before it is read.
  std::ofstream(path) << "file form\n";
  EXPECT_EQ(to_src(Ptx::from_file(path.string())), "file form\n");
  std::filesystem::remove(path);

  // The byte 0xff cannot occur in UTF-8, so the conversion fails. The beginning of the message is
  // compared and the detail after the colon is left open.
  EXPECT_EQ(fault_message([] {
              to_src(Ptx::from_image({'\xff', '\0'}));
            }).rfind("Unable to convert bytes to str.: ", 0),
            0u);
  // The file was removed above, so the same path now leads to the read failure.
  EXPECT_EQ(fault_message([&] { to_src(Ptx::from_file(path.string())); }).rfind("Unable to read ptx from file.: ", 0),
            0u);
}

}  // namespace
