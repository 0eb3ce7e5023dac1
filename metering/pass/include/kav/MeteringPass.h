// The metering pass: turns every function of a translation unit into metered code.
//
// Rules (they fix the fuel and the signature of a build, so they must stay deterministic):
// - Weight of a block: the number of its instructions that are neither PHI nodes nor debug or
//   pseudo-probe intrinsics, counted before instrumentation. A block that only forwards a call (one
//   call and a return of nothing or of that call's value) weighs 0 and carries no metering; so do the
//   two blocks of the same forward through an invoke (the invoke alone, and its normal destination,
//   reached only from there, holding only the return). Landing pads are metered as usual.
// - Constant of a block: kav::metering::block_constant(mangled function name, block ordinal), see
//   kav/block_constants.h.
// - Metering step: at the block's first insertion point, a plain load/add/store of the weight into
//   __thread_local_fuel_used and a plain load/xor/store of the constant into
//   __thread_local_runtime_signature (initial-exec thread-locals). Instructions the pass adds carry
//   !nosanitize, so sanitizers that run after it do not check them.
// - __commit_tls is called before every `ret`, or before the call when the return is preceded by a
//   tail call whose result it returns, so the call stays in tail position. Functions without `ret`
//   (noreturn ones, unwinding paths ending in `resume`) never commit.
// - Heap requests (operator new/delete, the malloc family) are accounted inline before the call; see
//   HeapAccounting.h.
// - Attributes that metering falsifies (readnone, nosync, willreturn, ...) are removed from every function
//   defined in the unit, from declarations that may be metered elsewhere and from the call sites that
//   reach them, so that code generation cannot keep the thread-local words in registers across a call.
// - linkonce_odr function definitions (and linkonce_odr aliases of them) become internal and leave their
//   comdat, so that the linker cannot replace a metered copy by an unmetered one from another unit;
//   local members of such a comdat leave it as well. Their addresses are then per unit.
// - Heap sizes that overflowed become the runtime's capacity-overflow fault; see HeapAccounting.h.
// Not metered: declarations, available_externally bodies, naked functions, the runtime's own
// __commit_tls/__check_fuel, and the functions a unit opts out (KAV_UNMETERED in kav/metering.h:
// annotate("kav_unmetered"), or clang's no_profile_instrument_function, which, unlike annotations,
// clang keeps on constructors and destructors).
// - Unmetered code stays unmetered through its direct calls into its own unit: a callee defined in
//   the unit runs as an internal copy "<name>.unmetered" (metered callers keep the original). The
//   unit's initialisers (llvm.global_ctors) are unmetered the same way, through copies that the
//   initialiser list then names, and so are the exit handlers they register with __cxa_atexit or
//   atexit (globals' destructors): loading a library, or starting a program, runs no metered code.
//   Calls into other units and indirect calls are not followed.
#pragma once

#include "llvm/IR/PassManager.h"

namespace kav {

class MeteringPass : public llvm::PassInfoMixin<MeteringPass> {
 public:
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }  // also under optnone (-O0)
};

// Marks functions that opt out of metering noinline (unless they must be inlined), so that the inliner
// cannot copy an unmetered body into a metered caller, where it would be metered. Runs at the start of
// the pipeline, before any inlining.
class UnmeteredOutOfLinePass : public llvm::PassInfoMixin<UnmeteredOutOfLinePass> {
 public:
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

}  // namespace kav
