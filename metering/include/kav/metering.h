// The metering runtime: exported counters, the per-thread pending words, and the two routines that
// instrumented code calls. Instrumented code reaches the thread-local words directly (initial-exec TLS);
// everything else goes through the functions below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exported counters. The host reads and sets them by symbol name between calls; the plug-in only
// changes them with relaxed atomic read-modify-writes.
extern int64_t __fuel_remaining;
extern uint64_t __runtime_signature;
extern int64_t __curr_memory_usage;
extern int64_t __total_memory_usage;
extern int64_t __max_memory_usage;

// Work done by this thread and not yet charged. Plain, non-atomic thread-local words.
extern __thread int64_t __thread_local_fuel_used __attribute__((tls_model("initial-exec")));
extern __thread uint64_t __thread_local_runtime_signature __attribute__((tls_model("initial-exec")));

// Number of faults of this thread that are unwinding or being handled. While it is non-zero a commit
// charges nothing: work done during unwinding is charged by the first commit after the fault is caught.
extern __thread uint32_t __thread_local_fault_depth __attribute__((tls_model("initial-exec")));

// Keeps a function out of metering (and out of line, so that no metered caller inlines it). Clang
// drops annotations from constructors and destructors but keeps its profiling opt-out on every
// variant of them it emits, so the pass takes either.
#define KAV_UNMETERED __attribute__((annotate("kav_unmetered"), no_profile_instrument_function))

// The signature's value when the library is loaded.
#define KAV_INITIAL_RUNTIME_SIGNATURE 0x6b61766d65746572ULL

// Flushes the calling thread's pending words into the exported counters.
void __commit_tls(void);

// Charges `amount` (at least 1) to the budget; on exhaustion prints the signature and exits with 87.
void __check_fuel(int64_t amount);

// Ends the process with `status` after stdout is flushed. Metering is halted first, so that exit
// handlers which run metered code cannot re-enter exhaustion handling.
__attribute__((noreturn)) void __metering_exit(int status);

#ifdef __cplusplus
}
#endif
