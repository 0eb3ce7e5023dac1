#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/fault.hpp"

namespace kav_algorithms::hypergraph::hyper_improved {

void help() {
  // Flushed at once, as a line-buffered stream would, so that a failed write shows up here.
  if (std::printf("No help information available.\n") < 0 || std::fflush(stdout) != 0)
    kav::fault(std::string("failed printing to stdout: ") + std::strerror(errno));
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
