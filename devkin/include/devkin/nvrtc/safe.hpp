// Runtime compilation: a Program owning one NVRTC program, compile options turned into NVRTC's option
// texts, and compile, which consumes the program and yields PTX or a CompileError with the log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "devkin/nvrtc/result.hpp"
#include "devkin/ptx.hpp"

namespace devkin::nvrtc::safe {

struct CompileOptions {
  std::optional<bool> ftz;
  std::optional<bool> prec_sqrt;
  std::optional<bool> prec_div;
  std::optional<bool> fmad;
  // Only true has an effect: "--fmad=true" after the fmad option.
  std::optional<bool> force_fmad;
  std::optional<std::size_t> maxrregcount;
  std::vector<std::string> include_paths;
  std::optional<std::string> gpu_architecture;
  // Passed through unchanged, after everything else.
  std::vector<std::string> extra_options;

  // The option texts in NVRTC's order: the four flags, --fmad=true, the count, the include paths,
  // the architecture, the extra options.
  std::vector<std::string> to_options() const;
};

class CompileError {
 public:
  enum class Kind { CreationError, CompileError, GetLogError, GetPtxError, DestroyError };

  static CompileError single(Kind kind, NvrtcError error) { return CompileError(kind, error, {}, {}); }
  static CompileError compile(NvrtcError error, std::vector<std::string> options, std::string log) {
    return CompileError(Kind::CompileError, error, std::move(options), std::move(log));
  }

  Kind kind;
  NvrtcError nvrtc;
  // For the CompileError kind: the option texts exactly as passed, and the program log.
  std::vector<std::string> options;
  std::string log;

  // GetPtxError(NvrtcError(...)), or CompileError { nvrtc: ..., options: ["..."], log: "..." }.
  std::string debug_text() const;
  std::string display_text() const { return debug_text(); }

 private:
  CompileError(Kind k, NvrtcError e, std::vector<std::string> o, std::string l)
      : kind(k), nvrtc(e), options(std::move(o)), log(std::move(l)) {}
};

class Program {
 public:
  // Copies the texts and creates the program; a failed creation is a CreationError.
  static tl::expected<Program, CompileError> create(std::string source, std::optional<std::string> name = {});

  Program(Program&& other) noexcept
      : source_(std::move(other.source_)),
        handle_(std::exchange(other.handle_, nullptr)),
        name_(std::move(other.name_)) {}
  Program& operator=(Program&&) = delete;
  // Destroys the program (a failure is a fault), then frees the texts.
  ~Program() noexcept(false);

  nvrtcProgram handle() const noexcept { return handle_; }

 private:
  Program(std::string source, nvrtcProgram handle, std::optional<std::string> name)
      : source_(std::move(source)), handle_(handle), name_(std::move(name)) {}

  std::string source_;
  nvrtcProgram handle_ = nullptr;
  std::optional<std::string> name_;
};

// Consumes both; the program is released before the result is returned, on every path.
tl::expected<Ptx, CompileError> compile(Program program, CompileOptions options);

// The PTX as a new text; an Image up to its first zero byte (valid UTF-8 or a fault), a File read whole.
std::string to_src(const Ptx& ptx);

}  // namespace devkin::nvrtc::safe
