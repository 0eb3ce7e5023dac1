// Small helpers shared by generation and evaluation: a launch followed by its stream synchronisation
// (devkin's launch_and_wait) and a one-word read-back. Failures pass on with KAV_TRY.
#pragma once

#include <cstdint>
#include <utility>

#include "devkin/core.hpp"
#include "devkin/launch.hpp"
#include "kav/error.hpp"
#include "kav/fault.hpp"
#include "kav/try.hpp"

namespace kav_challenges::hypergraph::detail {

using devkin::driver::CudaFunction;
using devkin::driver::CudaSlice;
using devkin::driver::CudaStream;
using devkin::driver::DriverResult;
using devkin::driver::launch_and_wait;
using devkin::driver::LaunchArgs;
using devkin::driver::LaunchDims;

// Element 0 of a one-element buffer; the host copy is given up at once.
template <class T>
DriverResult<T> read_word(const CudaStream& stream, const CudaSlice<T>& word,
                          kav::SourceLocation location = kav::SourceLocation::current()) {
  auto copy = stream.memcpy_dtov(word);
  if (!copy) return tl::unexpected(copy.error());
  if (copy->empty()) kav::fault("index out of bounds: the len is 0 but the index is 0", location);
  return (*copy)[0];
}

}  // namespace kav_challenges::hypergraph::detail
