// Runs wrapper calls in a process where no vendor library can be found, and reports what they did:
//   absent_probe cublas   two calls of a metered entry; prints the counters after each fault
//   absent_probe cudart   one runtime call, then one RuntimeError text; prints the fault messages
//   absent_probe curand   two cuRAND calls; prints the fault messages
//   absent_probe occupancy  the runtime's driver-backed occupancy call; prints its outcome
#include <cstdio>
#include <cstring>
#include <string>

#include "devkin/counters.hpp"
#include "devkin/cublas/sys.hpp"
#include "devkin/curand/result.hpp"
#include "devkin/runtime/result.hpp"
#include "kav/fault.hpp"

namespace {

template <class F>
void report(F&& body) {
  try {
    body();
    std::printf("no fault\n");
  } catch (const kav::Fault& f) {
    std::printf("fault: %s\n", f.message().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "cublas") {
    __devkin_fuel_used = 100;
    __devkin_runtime_signature = 7;
    for (int i = 0; i < 2; ++i) {
      report([] {
        int version = 0;
        (void)devkin::cublas::sys::loaded::cublasGetVersion_v2(nullptr, &version);
      });
      std::printf("fuel %llu signature %llu\n", static_cast<unsigned long long>(__devkin_fuel_used),
                  static_cast<unsigned long long>(__devkin_runtime_signature));
    }
    std::printf("constant %llu\n",
                static_cast<unsigned long long>(devkin::cublas::sys::entry_constant_of("cublasGetVersion_v2")));
    return 0;
  }
  if (what == "cudart") {
    report([] { (void)devkin::runtime::result::device::get_count(); });
    report([] { (void)devkin::runtime::RuntimeError(2).debug_text(); });
    return 0;
  }
  if (what == "occupancy") {
    report([] {
      auto r = devkin::runtime::result::occupancy::max_potential_block_size(nullptr, nullptr, 0, 0);
      std::printf("driver %s\n", r ? "success" : r.error().debug_text().c_str());
    });
    return 0;
  }
  if (what == "curand") {
    for (int i = 0; i < 2; ++i) report([] { (void)devkin::curand::result::create_generator(); });
    return 0;
  }
  return 2;
}
