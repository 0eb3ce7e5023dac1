// An NVRTC stand-in: programs keep their source; a "compilation" fails for a source holding "#error",
// with that line in the log, and otherwise yields a short PTX text naming the program. It lets tests
// fail each call of the wrappers' sequence; compilation proper is tested against the real NVRTC.
#include <nvrtc.h>

#include <cstring>
#include <string>

#include "standin.hpp"

// A program moves from created to compiled, and the getters read what compilation left in it.
// Creation copies the source and name, so the caller's strings are not needed afterwards.
// Compilation writes either the log or the PTX text, and only success sets the flag that the PTX
// getters require. The size getters count the terminating zero, and the matching copy calls write
// exactly that many bytes, so a caller asks for the size, allocates, then copies.
struct _nvrtcProgram {
  std::string source;
  std::string name;
  std::string log;
  std::string ptx;
  bool compiled = false;
};

namespace {

#define ENTER(...) VENDOR_ENTER(nvrtcResult, __VA_ARGS__)
#define DONE(name, status) VENDOR_DONE(nvrtcResult, name, status)

}  // namespace

extern "C" {

nvrtcResult nvrtcCreateProgram(nvrtcProgram* prog, const char* src, const char* name, int num_headers,
                               const char* const*, const char* const*) {
  ENTER("nvrtcCreateProgram", "name=%s, headers=%d", name != nullptr ? name : "(null)", num_headers);
  // A null source is refused before anything is made, and the caller's handle is not written.
  if (src == nullptr) return DONE("nvrtcCreateProgram", NVRTC_ERROR_INVALID_INPUT);
  _nvrtcProgram* p = standin::made<_nvrtcProgram>();
  p->source = src;
  // A null name needs a replacement because the name later becomes both the log prefix and the PTX
  // entry name.
  p->name = name != nullptr ? name : "default_program";
  *prog = p;
  return DONE("nvrtcCreateProgram", NVRTC_SUCCESS);
}

nvrtcResult nvrtcDestroyProgram(nvrtcProgram* prog) {
  ENTER("nvrtcDestroyProgram", nullptr);
  if (prog == nullptr || *prog == nullptr) return DONE("nvrtcDestroyProgram", NVRTC_ERROR_INVALID_PROGRAM);
  standin::destroyed(*prog);
  *prog = nullptr;
  return DONE("nvrtcDestroyProgram", NVRTC_SUCCESS);
}

nvrtcResult nvrtcCompileProgram(nvrtcProgram prog, int num_options, const char* const* options) {
  std::string joined;
  // Joined before ENTER because the log entry prints the options on one line: "-a" and "-b" become
  // "-a -b".
  for (int i = 0; i < num_options; ++i) joined += std::string(i == 0 ? "" : " ") + options[i];
  ENTER("nvrtcCompileProgram", "n=%d, options=[%s]", num_options, joined.c_str());
  if (prog == nullptr) return DONE("nvrtcCompileProgram", NVRTC_ERROR_INVALID_PROGRAM);
  // A plain text search, so "#error" inside a comment or a disabled #if block fails the
  // compilation too.
  if (const auto at = prog->source.find("#error"); at != std::string::npos) {
    const auto end = prog->source.find('\n', at);
    // Cuts from "#error" up to the line's end, or to the end of the source if no newline follows.
    // For the name k.cu and the source "int a;\n#error bad\nint b;", the log is "k.cu: error:
    // #error bad" and a newline.
    prog->log = prog->name + ": error: " + prog->source.substr(at, end == std::string::npos ? end : end - at) + "\n";
    return DONE("nvrtcCompileProgram", NVRTC_ERROR_COMPILATION);
  }
  prog->ptx = "// stand-in PTX\n.visible .entry " + prog->name + "()\n{\n\tret;\n}\n";
  prog->compiled = true;
  return DONE("nvrtcCompileProgram", NVRTC_SUCCESS);
}

nvrtcResult nvrtcGetPTXSize(nvrtcProgram prog, size_t* size) {
  ENTER("nvrtcGetPTXSize", nullptr);
  // Until a compilation has succeeded there is no PTX, and the program is reported as invalid
  // instead of giving a size for empty text.
  if (prog == nullptr || !prog->compiled) return DONE("nvrtcGetPTXSize", NVRTC_ERROR_INVALID_PROGRAM);
  *size = prog->ptx.size() + 1;
  return DONE("nvrtcGetPTXSize", NVRTC_SUCCESS);
}

nvrtcResult nvrtcGetPTX(nvrtcProgram prog, char* ptx) {
  ENTER("nvrtcGetPTX", nullptr);
  if (prog == nullptr || !prog->compiled) return DONE("nvrtcGetPTX", NVRTC_ERROR_INVALID_PROGRAM);
  // Copies the terminating zero as well, so the buffer needs the full size reported by
  // nvrtcGetPTXSize.
  std::memcpy(ptx, prog->ptx.c_str(), prog->ptx.size() + 1);
  return DONE("nvrtcGetPTX", NVRTC_SUCCESS);
}

nvrtcResult nvrtcGetProgramLogSize(nvrtcProgram prog, size_t* size) {
  ENTER("nvrtcGetProgramLogSize", nullptr);
  // Unlike the PTX getters, this does not ask for a successful compilation, since the log matters
  // most after a failure. An empty log has size 1.
  if (prog == nullptr) return DONE("nvrtcGetProgramLogSize", NVRTC_ERROR_INVALID_PROGRAM);
  *size = prog->log.size() + 1;
  return DONE("nvrtcGetProgramLogSize", NVRTC_SUCCESS);
}

nvrtcResult nvrtcGetProgramLog(nvrtcProgram prog, char* log) {
  ENTER("nvrtcGetProgramLog", nullptr);
  if (prog == nullptr) return DONE("nvrtcGetProgramLog", NVRTC_ERROR_INVALID_PROGRAM);
  std::memcpy(log, prog->log.c_str(), prog->log.size() + 1);
  return DONE("nvrtcGetProgramLog", NVRTC_SUCCESS);
}

}  // extern "C"
