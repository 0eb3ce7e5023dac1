#include "kav/HeapAccounting.h"

#include <iterator>

#include "kav/Instrumentation.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

using namespace llvm;

namespace kav {
namespace {

enum class Kind { Allocation, Resize, Release };

// How to read a request's sizes from its arguments. `size` < 0: the call carries no size.
struct Entry {
  Kind kind;
  int size;
  int factor;  // second factor of the size (calloc, reallocarray), or -1
  // A throwing operator new: a size above PTRDIFF_MAX can only come from an overflowed computation
  // (new[] passes SIZE_MAX when its count overflows), so it is the capacity-overflow fault.
  bool overflowFaults = false;
};

const StringMap<Entry>& requests() {
  static const StringMap<Entry> table = [] {
    StringMap<Entry> t;
    const Entry alloc0{Kind::Allocation, 0, -1};
    for (const char* name : {"_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", "_ZnwmSt11align_val_tRKSt9nothrow_t",
                             "_ZnamSt11align_val_tRKSt9nothrow_t", "malloc", "valloc"})
      t[name] = alloc0;
    for (const char* name : {"_Znwm", "_Znam", "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t"})
      t[name] = {Kind::Allocation, 0, -1, true};
    t["calloc"] = {Kind::Allocation, 0, 1};
    t["aligned_alloc"] = {Kind::Allocation, 1, -1};
    t["memalign"] = {Kind::Allocation, 1, -1};
    t["posix_memalign"] = {Kind::Allocation, 2, -1};
    t["realloc"] = {Kind::Resize, 1, -1};
    t["reallocarray"] = {Kind::Resize, 1, 2};
    for (const char* name : {"_ZdlPvm", "_ZdaPvm", "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t"})
      t[name] = {Kind::Release, 1, -1};
    for (const char* name :
         {"free", "_ZdlPv", "_ZdaPv", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", "_ZdlPvSt11align_val_t",
          "_ZdaPvSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t"})
      t[name] = {Kind::Release, -1, -1};
    return t;
  }();
  return table;
}

constexpr auto kRelaxed = AtomicOrdering::Monotonic;
constexpr const char* kCapacityOverflow = "__kav_capacity_overflow";
const MaybeAlign kWord{8};

GlobalVariable* counter(Module& m, StringRef name) {
  auto* i64 = Type::getInt64Ty(m.getContext());
  return cast<GlobalVariable>(m.getOrInsertGlobal(name, i64));
}

Value* sizeOf(IRBuilder<>& b, CallBase& call, const Entry& e) {
  auto* i64 = b.getInt64Ty();
  Value* n = b.CreateZExtOrTrunc(call.getArgOperand(e.size), i64);
  if (e.factor >= 0) n = b.CreateMul(n, b.CreateZExtOrTrunc(call.getArgOperand(e.factor), i64));
  return n;
}

// malloc_usable_size(p): the size of a block whose call does not say it.
Value* usableSize(IRBuilder<>& b, Value* pointer) {
  Module& m = *b.GetInsertBlock()->getModule();
  FunctionCallee fn = m.getOrInsertFunction("malloc_usable_size", b.getInt64Ty(), b.getInt8PtrTy());
  return b.CreateCall(fn, {b.CreatePointerCast(pointer, b.getInt8PtrTy())});
}

// Emits, at `before`, a signed raise of the peak to `old`: skip when the peak is already at least
// `old`, otherwise compare-and-store until it is. Splits `before`'s block.
void raisePeak(Instruction* before, Value* old) {
  BasicBlock* head = before->getParent();
  Function* fn = head->getParent();
  Module& m = *fn->getParent();
  GlobalVariable* peak = counter(m, "__max_memory_usage");
  BasicBlock* done = head->splitBasicBlock(before, head->getName() + ".peak.done");
  BasicBlock* retry = BasicBlock::Create(m.getContext(), head->getName() + ".peak.cas", fn, done);

  head->getTerminator()->eraseFromParent();
  IRBuilder<> b(head);
  LoadInst* seen = b.CreateAlignedLoad(b.getInt64Ty(), peak, kWord, "kav.peak");
  seen->setAtomic(kRelaxed);
  markInstrumentation(seen);
  b.CreateCondBr(b.CreateICmpSGT(old, seen), retry, done);

  b.SetInsertPoint(retry);
  PHINode* expected = b.CreatePHI(b.getInt64Ty(), 2, "kav.peak.expected");
  expected->addIncoming(seen, head);
  auto* cas = markInstrumentation(b.CreateAtomicCmpXchg(peak, expected, old, kWord, kRelaxed, kRelaxed));
  Value* now = b.CreateExtractValue(cas, 0);
  Value* stored = b.CreateExtractValue(cas, 1);
  expected->addIncoming(now, retry);
  Value* again = b.CreateAnd(b.CreateNot(stored), b.CreateICmpSGT(old, now));
  b.CreateCondBr(again, retry, done);
}

FunctionCallee capacityOverflow(Module& m) {
  FunctionCallee fn = m.getOrInsertFunction(kCapacityOverflow, Type::getVoidTy(m.getContext()));
  if (auto* f = dyn_cast<Function>(fn.getCallee())) f->addFnAttr(Attribute::NoReturn);
  return fn;
}

// Calls the capacity-overflow fault in place of `end`, the `unreachable` that closes a block. Where
// `request` is an invoke the fault unwinds to the same handler, so the frame's clean-up runs as it
// would have for the request.
void faultAt(UnreachableInst* end, CallBase& request) {
  Module& m = *end->getModule();
  FunctionCallee fn = capacityOverflow(m);
  auto* invoke = dyn_cast<InvokeInst>(&request);
  if (!invoke) {
    CallInst::Create(fn, "", end)->setDebugLoc(request.getDebugLoc());
    return;
  }
  BasicBlock* from = end->getParent();
  BasicBlock* dead = BasicBlock::Create(m.getContext(), from->getName() + ".dead", from->getParent());
  new UnreachableInst(m.getContext(), dead);
  BasicBlock* handler = invoke->getUnwindDest();
  for (PHINode& phi : handler->phis()) phi.addIncoming(phi.getIncomingValueForBlock(invoke->getParent()), from);
  InvokeInst::Create(fn, dead, handler, {}, "", end)->setDebugLoc(request.getDebugLoc());
  end->eraseFromParent();
}

// Before a throwing operator new: a size that is negative as a signed value faults.
void checkOverflow(CallBase& call, Value* n) {
  if (auto* c = dyn_cast<ConstantInt>(n); c && !c->isNegative()) return;
  IRBuilder<> b(&call);
  Instruction* end = SplitBlockAndInsertIfThen(b.CreateICmpSLT(n, b.getInt64(0)), &call, /*Unreachable=*/true);
  faultAt(cast<UnreachableInst>(end), call);
}

void accountAllocation(CallBase& call, const Entry& e) {
  Module& m = *call.getModule();
  IRBuilder<> b(&call);
  Value* n = sizeOf(b, call, e);
  if (e.overflowFaults) {
    checkOverflow(call, n);
    b.SetInsertPoint(&call);
  }
  Instruction* at = &call;
  if (auto* c = dyn_cast<ConstantInt>(n)) {
    if (c->isZero()) return;  // a request for 0 bytes counts nothing
  } else {
    at = SplitBlockAndInsertIfThen(b.CreateICmpNE(n, b.getInt64(0)), &call, false);
  }
  b.SetInsertPoint(at);
  Value* old =
      markInstrumentation(b.CreateAtomicRMW(AtomicRMWInst::Add, counter(m, "__curr_memory_usage"), n, kWord, kRelaxed));
  markInstrumentation(b.CreateAtomicRMW(AtomicRMWInst::Add, counter(m, "__total_memory_usage"), n, kWord, kRelaxed));
  raisePeak(at, old);
}

void accountResize(CallBase& call, const Entry& e) {
  Module& m = *call.getModule();
  IRBuilder<> b(&call);
  Value* to = sizeOf(b, call, e);
  Value* from = usableSize(b, call.getArgOperand(0));
  Value* d = b.CreateSub(to, from, "kav.resize");
  Value* old =
      markInstrumentation(b.CreateAtomicRMW(AtomicRMWInst::Add, counter(m, "__curr_memory_usage"), d, kWord, kRelaxed));
  Value* growth = b.CreateSelect(b.CreateICmpSGT(d, b.getInt64(0)), d, b.getInt64(0));
  markInstrumentation(
      b.CreateAtomicRMW(AtomicRMWInst::Add, counter(m, "__total_memory_usage"), growth, kWord, kRelaxed));
  raisePeak(&call, old);
}

void accountRelease(CallBase& call, const Entry& e) {
  Module& m = *call.getModule();
  IRBuilder<> b(&call);
  Value* n = e.size >= 0 ? sizeOf(b, call, e) : usableSize(b, call.getArgOperand(0));
  if (auto* c = dyn_cast<ConstantInt>(n); c && c->isZero()) return;
  markInstrumentation(b.CreateAtomicRMW(AtomicRMWInst::Sub, counter(m, "__curr_memory_usage"), n, kWord, kRelaxed));
}

// The standard library's reports of a container length or an array size beyond what can be allocated.
constexpr const char* kOverflowReports[] = {"_ZSt20__throw_length_errorPKc", "_ZSt28__throw_bad_array_new_lengthv",
                                            "__cxa_throw_bad_array_new_length"};

}  // namespace

bool redirectCapacityOverflow(CallBase& call) {
  Function* callee = call.getCalledFunction();
  if (!callee || !callee->isDeclaration() || !callee->getReturnType()->isVoidTy()) return false;
  if (llvm::find(kOverflowReports, callee->getName()) == std::end(kOverflowReports)) return false;
  // The report's text (which container) has no place in the fault's message.
  FunctionCallee fn = capacityOverflow(*call.getModule());
  CallBase* fault = nullptr;
  if (auto* invoke = dyn_cast<InvokeInst>(&call))
    fault = InvokeInst::Create(fn, invoke->getNormalDest(), invoke->getUnwindDest(), {}, "", invoke);
  else
    fault = CallInst::Create(fn, "", &call);
  fault->setDebugLoc(call.getDebugLoc());
  call.eraseFromParent();
  return true;
}

bool accountHeapRequest(CallBase& call) {
  Function* callee = call.getCalledFunction();
  if (!callee || !callee->isDeclaration()) return false;
  auto it = requests().find(callee->getName());
  if (it == requests().end()) return false;
  const Entry& e = it->second;
  // A declaration with an unexpected shape is some other function of that name: leave it alone.
  auto argIs = [&](int index, bool integer) {
    if (index < 0) return true;
    if (static_cast<unsigned>(index) >= call.arg_size()) return false;
    Type* t = call.getArgOperand(index)->getType();
    return integer ? t->isIntegerTy() : t->isPointerTy();
  };
  if (!argIs(e.size, true) || !argIs(e.factor, true) || (e.kind != Kind::Allocation && !argIs(0, false))) return false;
  switch (e.kind) {
    case Kind::Allocation: accountAllocation(call, e); break;
    case Kind::Resize: accountResize(call, e); break;
    case Kind::Release: accountRelease(call, e); break;
  }
  return true;
}

}  // namespace kav
