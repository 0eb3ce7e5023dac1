#include "kav/metering.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {

int64_t __fuel_remaining = 10000;
static_assert(KAV_INITIAL_RUNTIME_SIGNATURE != 0);
uint64_t __runtime_signature = KAV_INITIAL_RUNTIME_SIGNATURE;
int64_t __curr_memory_usage = 0;
int64_t __total_memory_usage = 0;
int64_t __max_memory_usage = 0;

__thread int64_t __thread_local_fuel_used __attribute__((tls_model("initial-exec"))) = 0;
__thread uint64_t __thread_local_runtime_signature __attribute__((tls_model("initial-exec"))) = 0;
__thread uint32_t __thread_local_fault_depth __attribute__((tls_model("initial-exec"))) = 0;

}  // extern "C"

namespace {

// Set once the process has decided to end (exhaustion or __metering_exit).
int g_halted = 0;
// True on the one thread that runs the exit processing.
__thread bool t_exiting = false;

// Claims the exit for this thread. Any other thread that reaches an exit afterwards waits for the
// process to end instead of running on with the budget spent.
void claim_exit() {
  if (__atomic_exchange_n(&g_halted, 1, __ATOMIC_RELAXED) != 0) {
    if (t_exiting) return;
    for (;;) pause();
  }
  t_exiting = true;
}

}  // namespace

extern "C" void __check_fuel(int64_t amount) {
  const uint64_t before = __atomic_fetch_sub(reinterpret_cast<uint64_t*>(&__fuel_remaining),
                                             static_cast<uint64_t>(amount), __ATOMIC_RELAXED);
  const int64_t now = static_cast<int64_t>(before - static_cast<uint64_t>(amount));
  if (__builtin_expect(now >= 0, 1)) return;
  if (__atomic_load_n(&g_halted, __ATOMIC_RELAXED) != 0 && t_exiting) return;  // inside exit handlers
  claim_exit();
  printf("\nRuntime signature: %lu\n",
         static_cast<unsigned long>(__atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED)));
  exit(87);
}

extern "C" void __commit_tls(void) {
  if (__builtin_expect(__thread_local_fault_depth != 0, 0)) return;
  const int64_t fuel = __thread_local_fuel_used;
  if (fuel >= 1) {
    __check_fuel(fuel);
    __thread_local_fuel_used = 0;
  }
  const uint64_t sig = __thread_local_runtime_signature;
  if (sig != 0) {
    __atomic_fetch_xor(&__runtime_signature, sig, __ATOMIC_RELAXED);
    __thread_local_runtime_signature = 0;
  }
}

extern "C" void __metering_exit(int status) {
  claim_exit();
  fflush(stdout);
  exit(status);
}
