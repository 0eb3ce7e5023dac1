// The plug-in's exports and the fault guard around the hyperparameter reading and the solver.
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/binary/hyperparameters.hpp"
#include "kav/binary/plugin.hpp"
#include "kav/fault.hpp"

namespace {

using devkin::Shared;
using devkin::driver::CudaModule;
using devkin::driver::CudaStream;
using kav_binary::HyperparameterMap;
using kav_binary::HyperparameterText;

namespace solver = kav_algorithms::hypergraph::hyper_improved;

constexpr std::string_view kPanicMessage = "Panic occurred calling solve_challenge";

// The host's text buffer, which belongs to the entry point from the call on.
class TextBuffer {
 public:
  explicit TextBuffer(const HyperparameterText& record) noexcept
      : data_(record.data), capacity_(record.capacity), length_(record.length) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  // Sized, so that the heap accounting lowers the current count by the capacity.
  ~TextBuffer() {
    if (capacity_ != 0) ::operator delete(data_, capacity_);
  }

  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), length_}; }

 private:
  std::uint8_t* data_;
  std::uint64_t capacity_;
  std::uint64_t length_;
};

// Declaration order is release order in reverse: on success the reader's storage goes before the text;
// on a fault the reader's error goes first, then its storage, then the text.
HyperparameterMap read_hyperparameters(const HyperparameterText& record) {
  TextBuffer buffer(record);
  kav_binary::JsonReader reader(buffer.text());
  auto parsed = reader.read_map();
  if (!parsed) kav::fault(std::string(kav::kResultCheckFailed) + ": " + parsed.error().debug_string());
  return std::move(*parsed);
}

kav::ErrorPtr read_and_solve(const kav_challenges::hypergraph::Challenge* challenge, kav_binary::SaveSolutionFn save,
                             const HyperparameterText& text, CudaModule* module, CudaStream* stream,
                             const cudaDeviceProp* device_properties) {
  // Taken over in this order so that a fault before the solver runs releases the module, then the
  // stream.
  auto stream_ref = Shared<CudaStream>::adopt(stream);
  auto module_ref = Shared<CudaModule>::adopt(module);
  std::optional<HyperparameterMap> map;
  if (text.capacity != kav_binary::kAbsentText) map.emplace(read_hyperparameters(text));
  auto result = solver::solve_challenge(*challenge, save, map ? &*map : nullptr, std::move(module_ref),
                                        std::move(stream_ref), *device_properties);
  // The map goes on leaving this scope, after the solver has given up both references.
  if (!result) return std::move(result.error());
  return nullptr;
}

}  // namespace

extern "C" kav::Error* entry_point(const kav_challenges::hypergraph::Challenge* challenge, void* save_solution_context,
                                   const kav_binary::SaveSolutionTable* save_solution_table,
                                   const HyperparameterText* hyperparameters, CudaModule* module, CudaStream* stream,
                                   const cudaDeviceProp* device_properties) {
  const HyperparameterText text = *hyperparameters;
  kav::ErrorPtr panic;
  try {
    return read_and_solve(challenge, {save_solution_context, save_solution_table}, text, module, stream,
                          device_properties)
        .release();
  } catch (const kav::Fault& fault) {
    if (!fault.raised_by_this_runtime())
      kav::fatal_error("a fault of another runtime instance reached the fault guard of entry_point");
    // The fault's message is in its diagnostic already; the error carries none of it.
    panic = kav::ErrorPtr(new kav::Error(std::string(kPanicMessage)));
  } catch (...) {
    kav::fatal_error("a foreign exception reached the fault guard of entry_point");
  }
  // The fault is released with the handler; the return commits the metering words held back while it
  // was in flight, clean-up included.
  return panic.release();
}

extern "C" void help() {
  try {
    solver::help();
  } catch (const kav::Fault&) {
    kav::abort_unwind_barrier("help", kav::SourceLocation::current());
  } catch (...) {
    kav::fatal_error("a foreign exception reached help");
  }
}
