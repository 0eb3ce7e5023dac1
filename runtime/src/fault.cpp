#include "kav/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kav/metering.h"

namespace kav {

namespace {
// Its address identifies this copy of the runtime.
const char kThisRuntime = 0;
}  // namespace

Fault::Fault(std::string message) noexcept : message_(std::move(message)), origin_(&kThisRuntime) {}
Fault::Fault(const Fault& other) : message_(other.message_), origin_(other.origin_) { ++__thread_local_fault_depth; }
Fault::~Fault() { --__thread_local_fault_depth; }

bool Fault::raised_by_this_runtime() const noexcept { return origin_ == &kThisRuntime; }

std::string_view current_thread_name() noexcept { return "<unnamed>"; }

namespace {

// One write per diagnostic so that lines of concurrent faults do not interleave.
void write_diagnostic(std::string_view message, SourceLocation location) {
  std::string text = "\nthread '";
  text += current_thread_name();
  text += "' faulted at ";
  text += location.file;
  text += ':';
  text += std::to_string(location.line);
  text += ':';
  text += std::to_string(location.column);
  text += ":\n";
  text += message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void fault(std::string_view message, SourceLocation location) {
  // The words pending when the fault starts are charged when the guard returns, not by the metered
  // reporting code below as it returns.
  ++__thread_local_fault_depth;
  write_diagnostic(message, location);
  if (std::uncaught_exceptions() > 0) {
    write_diagnostic("a fault occurred during clean-up after an earlier fault; aborting", location);
    std::abort();
  }
  throw Fault(std::string(message));
}

void abort_unwind_barrier(std::string_view message, SourceLocation location) {
  write_diagnostic(std::string("a fault reached a function that cannot pass it on: ") + std::string(message), location);
  std::abort();
}

void fatal_error(std::string_view message) {
  std::string text = "fatal runtime error: ";
  text += message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kav

extern "C" void __kav_capacity_overflow() { kav::fault("capacity overflow"); }
