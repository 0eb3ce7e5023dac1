/*
 * Turns CUDA C++ source into PTX through an owning Program and typed errors. Program::create
 * obtains the handle, compile consumes the program and its options and returns either a PTX image
 * or a CompileError, and to_src turns any form of Ptx into text. Ordinary compile failures are
 * returned, whereas a failed log read, a failed destroy or unreadable PTX raises a fault.
 */
#include "devkin/nvrtc/safe.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include "../util/text.hpp"
#include "kav/fault.hpp"

namespace devkin::nvrtc::safe {

namespace {

using text::result_check_text;

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Unset options add nothing, leaving NVRTC's defaults in force. The extra options come last and
// are passed through unchanged.
std::vector<std::string> CompileOptions::to_options() const {
  std::vector<std::string> out;
  if (ftz) out.push_back(std::string("--ftz=") + bool_text(*ftz));
  if (prec_sqrt) out.push_back(std::string("--prec-sqrt=") + bool_text(*prec_sqrt));
  if (prec_div) out.push_back(std::string("--prec-div=") + bool_text(*prec_div));
  if (fmad) out.push_back(std::string("--fmad=") + bool_text(*fmad));
  // Appends the flag for true alone; false and unset both add nothing, so this can follow an
  // earlier --fmad=false.
  if (force_fmad == true) out.push_back("--fmad=true");
  if (maxrregcount) out.push_back("--maxrregcount=" + std::to_string(*maxrregcount));
  for (const std::string& path : include_paths) out.push_back("--include-path=" + path);
  if (gpu_architecture) out.push_back("--gpu-architecture=" + *gpu_architecture);
  for (const std::string& option : extra_options) out.push_back(option);
  return out;
}

std::string CompileError::debug_text() const {
  static constexpr const char* kNames[] = {"CreationError", "CompileError", "GetLogError", "GetPtxError",
                                           "DestroyError"};
  // Indexed by the enumerator's value, so the names must keep the order of Kind.
  const char* name = kNames[static_cast<int>(kind)];
  // Just a CompileError carries options and a log; the other kinds print as a name around the
  // NVRTC error.
  if (kind != Kind::CompileError) return std::string(name) + "(" + nvrtc.debug_text() + ")";
  std::string out = std::string(name) + " { nvrtc: " + nvrtc.debug_text() + ", options: [";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i != 0) out += ", ";
    text::append_quoted(out, options[i], text::Escape::Hex);
  }
  out += "], log: ";
  text::append_quoted(out, log, text::Escape::Hex);
  return out + " }";
}

tl::expected<Program, CompileError> Program::create(std::string source, std::optional<std::string> name) {
  // The program keeps both texts for as long as its handle lives.
  auto handle = result::create_program(source.c_str(), name ? name->c_str() : nullptr);
  if (!handle) return tl::unexpected(CompileError::single(CompileError::Kind::CreationError, handle.error()));
  return Program(std::move(source), *handle, std::move(name));
}

// A failed destroy raises a fault, which must be able to leave the destructor; under the implicit
// noexcept it would end the process. A null handle means there is nothing to destroy.
Program::~Program() noexcept(false) {
  if (nvrtcProgram handle = std::exchange(handle_, nullptr); handle != nullptr) {
    if (auto r = result::destroy_program(handle); !r) kav::fault(result_check_text(r.error().debug_text()));
  }
}

tl::expected<Ptx, CompileError> compile(Program program, CompileOptions options) {
  // Taken over here so that the program is released before this function returns (and while a fault
  // unwinds through it), not when the caller drops its arguments.
  const Program owned = std::move(program);
  const CompileOptions consumed = std::move(options);
  // Kept in a variable because a failed compile moves the same texts into its error, showing
  // exactly what NVRTC was given.
  std::vector<std::string> texts = consumed.to_options();
  const auto compiled = result::compile_program(owned.handle(), texts);
  if (!compiled) {
    // The log must be read while the program is alive, and owned lasts until the return.
    auto log = result::get_program_log(owned.handle());
    if (!log) kav::fault(result_check_text(log.error().debug_text()));
    // Stops at the first zero byte, so the terminator counted in the size stays out of the text.
    std::string log_text(log->data(), strnlen(log->data(), log->size()));
    return tl::unexpected(CompileError::compile(compiled.error(), std::move(texts), std::move(log_text)));
  }
  auto ptx = result::get_ptx(owned.handle());
  if (!ptx) return tl::unexpected(CompileError::single(CompileError::Kind::GetPtxError, ptx.error()));
  return Ptx::from_image(std::move(*ptx));
}

// An image is cut at its first zero byte and checked as UTF-8, held text is returned as it is, and
// a file is read afresh on each call and checked too.
std::string to_src(const Ptx& ptx) {
  if (const auto* image = std::get_if<Ptx::Image>(&ptx.kind)) {
    const std::string_view bytes(image->bytes.data(), strnlen(image->bytes.data(), image->bytes.size()));
    if (!text::is_valid_utf8(bytes)) kav::fault("Unable to convert bytes to str.: invalid utf-8 sequence");
    return std::string(bytes);
  }
  if (const auto* t = std::get_if<Ptx::Text>(&ptx.kind)) return t->text;
  const auto& file = std::get<Ptx::File>(ptx.kind);
  std::ifstream in(file.path, std::ios::binary);
  if (!in) kav::fault("Unable to read ptx from file.: cannot open " + file.path);
  std::ostringstream contents;
  contents << in.rdbuf();
  std::string out = contents.str();
  if (in.bad()) kav::fault("Unable to read ptx from file.: read error on " + file.path);
  if (!text::is_valid_utf8(out)) kav::fault("Unable to read ptx from file.: stream did not contain valid UTF-8");
  return out;
}

}  // namespace devkin::nvrtc::safe
