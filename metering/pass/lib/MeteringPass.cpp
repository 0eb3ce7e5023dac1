#include "kav/MeteringPass.h"

#include <vector>

#include "kav/HeapAccounting.h"
#include "kav/Instrumentation.h"
#include "kav/block_constants.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/TargetLibraryInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

using namespace llvm;

namespace kav {
namespace {

constexpr StringLiteral kUnmeteredAnnotation = "kav_unmetered";
// Named metadata that marks a unit the pass has run on.
constexpr StringLiteral kMeteredMarker = "kav.metered";

// Properties that stop being true once a function touches the thread-local words, calls __commit_tls
// (which may end the process and run exit handlers) or accounts heap requests.
constexpr Attribute::AttrKind kFalsified[] = {
    Attribute::ReadNone,
    Attribute::ReadOnly,
    Attribute::WriteOnly,
    Attribute::ArgMemOnly,
    Attribute::InaccessibleMemOnly,
    Attribute::InaccessibleMemOrArgMemOnly,
    Attribute::NoSync,
    Attribute::WillReturn,
    Attribute::Speculatable,
    Attribute::NoFree,
    Attribute::NoCallback,
    Attribute::NoRecurse,
};

void stripFalsified(Function& f) {
  for (Attribute::AttrKind kind : kFalsified) f.removeFnAttr(kind);
}

void stripFalsified(CallBase& call) {
  for (Attribute::AttrKind kind : kFalsified) call.removeFnAttr(kind);
}

SmallPtrSet<const Function*, 8> annotatedUnmetered(Module& m) {
  SmallPtrSet<const Function*, 8> out;
  GlobalVariable* annotations = m.getNamedGlobal("llvm.global.annotations");
  if (!annotations || !annotations->hasInitializer()) return out;
  auto* entries = dyn_cast<ConstantArray>(annotations->getInitializer());
  if (!entries) return out;
  for (const Use& use : entries->operands()) {
    auto* entry = dyn_cast<ConstantStruct>(use.get());
    if (!entry || entry->getNumOperands() < 2) continue;
    auto* fn = dyn_cast<Function>(entry->getOperand(0)->stripPointerCasts());
    auto* text = dyn_cast<GlobalVariable>(entry->getOperand(1)->stripPointerCasts());
    if (!fn || !text || !text->hasInitializer()) continue;
    auto* data = dyn_cast<ConstantDataSequential>(text->getInitializer());
    if (data && data->isCString() && data->getAsCString() == kUnmeteredAnnotation) out.insert(fn);
  }
  return out;
}

// The functions a unit opts out of metering: those annotated "kav_unmetered", and those carrying
// clang's profiling opt-out (no_profile_instrument_function), which clang also keeps on every
// constructor and destructor variant it emits, where it drops annotations.
SmallPtrSet<const Function*, 8> optedOutFunctions(Module& m) {
  SmallPtrSet<const Function*, 8> out = annotatedUnmetered(m);
  for (const Function& f : m)
    if (f.hasFnAttribute(Attribute::NoProfile)) out.insert(&f);
  return out;
}

bool isRuntimeRoutine(const Function& f) { return f.getName() == "__commit_tls" || f.getName() == "__check_fuel"; }

// Instructions that do no work of their own and so carry no weight.
bool isBookkeeping(const Instruction& inst) {
  return isa<PHINode>(inst) || isa<DbgInfoIntrinsic>(inst) || isa<PseudoProbeInst>(inst);
}

uint64_t countedInstructions(const BasicBlock& block) {
  uint64_t n = 0;
  for (const Instruction& inst : block)
    if (!isBookkeeping(inst)) ++n;
  return n;
}

// Whether `block` ends by returning nothing or `value`.
bool returnsNothingOr(const BasicBlock& block, const Value* value) {
  const auto* ret = dyn_cast<ReturnInst>(block.getTerminator());
  return ret && (!ret->getReturnValue() || ret->getReturnValue() == value);
}

// A block that only forwards a call: one call, then a return of nothing or of that call's value.
bool onlyForwardsCall(const BasicBlock& block) {
  if (countedInstructions(block) != 2) return false;
  const auto first = llvm::find_if(block, [](const Instruction& inst) { return !isBookkeeping(inst); });
  const auto* call = dyn_cast<CallInst>(&*first);
  return call && returnsNothingOr(block, call);
}

// The same forward when the call may unwind into a handler: a block holding only the invoke, whose
// normal destination, reached from nowhere else, only returns. Both halves weigh 0; the handler is
// metered as usual.
const InvokeInst* forwardingInvoke(const BasicBlock& block) {
  const auto* invoke = dyn_cast<InvokeInst>(block.getTerminator());
  if (!invoke || countedInstructions(block) != 1) return nullptr;
  const BasicBlock* normal = invoke->getNormalDest();
  const bool only_returns = countedInstructions(*normal) == 1 && returnsNothingOr(*normal, invoke);
  return normal->getSinglePredecessor() == &block && only_returns ? invoke : nullptr;
}

bool returnsForwardedInvoke(const BasicBlock& block) {
  const BasicBlock* pred = block.getSinglePredecessor();
  const InvokeInst* invoke = pred ? forwardingInvoke(*pred) : nullptr;
  return invoke && invoke->getNormalDest() == &block;
}

uint64_t blockWeight(const BasicBlock& block) {
  if (onlyForwardsCall(block) || forwardingInvoke(block) || returnsForwardedInvoke(block)) return 0;
  return countedInstructions(block);
}

struct Words {
  GlobalVariable* fuel;
  GlobalVariable* signature;
  FunctionCallee commit;
};

GlobalVariable* threadLocalWord(Module& m, StringRef name) {
  auto* word = cast<GlobalVariable>(m.getOrInsertGlobal(name, Type::getInt64Ty(m.getContext())));
  word->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
  word->setAlignment(Align(8));
  return word;
}

Words declareRuntime(Module& m) {
  LLVMContext& ctx = m.getContext();
  Words words{threadLocalWord(m, "__thread_local_fuel_used"), threadLocalWord(m, "__thread_local_runtime_signature"),
              m.getOrInsertFunction("__commit_tls", FunctionType::get(Type::getVoidTy(ctx), false))};
  if (auto* fn = dyn_cast<Function>(words.commit.getCallee())) fn->addFnAttr(Attribute::NoUnwind);
  return words;
}

void meterBlock(BasicBlock& block, uint64_t weight, uint64_t constant, const Words& words) {
  BasicBlock::iterator at = block.getFirstInsertionPt();
  if (at == block.end()) return;  // no room for code (e.g. a catchswitch block)
  IRBuilder<> b(&block, at);
  Type* i64 = b.getInt64Ty();
  const Align word(8);
  Value* fuel = markInstrumentation(b.CreateAlignedLoad(i64, words.fuel, word, "kav.fuel"));
  markInstrumentation(b.CreateAlignedStore(b.CreateAdd(fuel, b.getInt64(weight)), words.fuel, word));
  Value* sig = markInstrumentation(b.CreateAlignedLoad(i64, words.signature, word, "kav.sig"));
  markInstrumentation(b.CreateAlignedStore(b.CreateXor(sig, b.getInt64(constant)), words.signature, word));
}

// The commit goes before the return, or before a tail call that the return ends with, so that the
// call can still become a jump.
Instruction* commitPoint(ReturnInst& ret) {
  Instruction* prev = ret.getPrevNonDebugInstruction();
  Value* returned = ret.getReturnValue();
  if (auto* cast = dyn_cast_or_null<BitCastInst>(prev); cast && returned == cast) {
    returned = cast->getOperand(0);
    prev = cast->getPrevNonDebugInstruction();
  }
  auto* call = dyn_cast_or_null<CallInst>(prev);
  if (!call || !call->isTailCall()) return &ret;
  if (call->isMustTailCall() || !returned || returned == call) return call;
  return &ret;
}

void meterFunction(Function& f, const Words& words) {
  const std::string name = f.getName().str();
  std::vector<BasicBlock*> blocks;
  for (BasicBlock& block : f) blocks.push_back(&block);

  // Weights first: a block's weight can depend on its neighbours, which metering then changes.
  std::vector<uint64_t> weights;
  for (BasicBlock* block : blocks) weights.push_back(blockWeight(*block));
  for (uint32_t ordinal = 0; ordinal < blocks.size(); ++ordinal)
    if (weights[ordinal] != 0)
      meterBlock(*blocks[ordinal], weights[ordinal], metering::block_constant(name, ordinal), words);

  std::vector<ReturnInst*> returns;
  std::vector<CallBase*> calls;
  for (BasicBlock* block : blocks) {
    if (auto* ret = dyn_cast<ReturnInst>(block->getTerminator())) returns.push_back(ret);
    for (Instruction& inst : *block)
      if (auto* call = dyn_cast<CallBase>(&inst)) calls.push_back(call);
  }
  for (ReturnInst* ret : returns) CallInst::Create(words.commit, "", commitPoint(*ret));
  for (CallBase* call : calls)
    if (!redirectCapacityOverflow(*call)) accountHeapRequest(*call);
}

// Gives a linkonce_odr definition internal linkage and takes it out of its comdat: a local symbol in
// a group that the linker may discard in favour of another unit's group would leave our references
// dangling.
void internalise(GlobalValue& value) {
  value.setLinkage(GlobalValue::InternalLinkage);
  value.setVisibility(GlobalValue::DefaultVisibility);
  value.setDSOLocal(true);
  if (auto* object = dyn_cast<GlobalObject>(&value)) object->setComdat(nullptr);
}

bool isExitRegistration(const Function& f) { return f.getName() == "__cxa_atexit" || f.getName() == "atexit"; }

// The unit's initialisers, in llvm.global_ctors.
std::vector<Function*> initialisers(Module& m) {
  std::vector<Function*> out;
  GlobalVariable* ctors = m.getNamedGlobal("llvm.global_ctors");
  if (!ctors || !ctors->hasInitializer()) return out;
  if (auto* entries = dyn_cast<ConstantArray>(ctors->getInitializer()))
    for (const Use& use : entries->operands())
      if (auto* entry = dyn_cast<ConstantStruct>(use.get()); entry && entry->getNumOperands() >= 2)
        if (auto* fn = dyn_cast<Function>(entry->getOperand(1)->stripPointerCasts())) out.push_back(fn);
  return out;
}

// Points the initialiser entries at other functions.
void replaceInitialisers(Module& m, const DenseMap<Function*, Function*>& replacement) {
  GlobalVariable* ctors = m.getNamedGlobal("llvm.global_ctors");
  auto* entries = dyn_cast_or_null<ConstantArray>(ctors ? ctors->getInitializer() : nullptr);
  if (!entries) return;
  std::vector<Constant*> updated;
  for (const Use& use : entries->operands()) {
    auto* entry = cast<Constant>(use.get());
    auto* fields = dyn_cast<ConstantStruct>(entry);
    Function* fn = fields && fields->getNumOperands() >= 2
                       ? dyn_cast<Function>(fields->getOperand(1)->stripPointerCasts())
                       : nullptr;
    auto it = fn ? replacement.find(fn) : replacement.end();
    if (it == replacement.end()) {
      updated.push_back(entry);
      continue;
    }
    std::vector<Constant*> operands;
    for (const Use& field : fields->operands()) operands.push_back(cast<Constant>(field.get()));
    operands[1] = ConstantExpr::getPointerCast(it->second, fields->getOperand(1)->getType());
    updated.push_back(ConstantStruct::get(fields->getType(), operands));
  }
  ctors->setInitializer(ConstantArray::get(entries->getType(), updated));
}

// Code that must not be metered: the opted-out functions and the unit's initialisers (loading the
// library runs no metered code), together with everything of this unit they call directly, and the
// exit handlers the initialisers register (a global's destructor). A callee that is metered where
// other code calls it is copied (internal, "<name>.unmetered") and the unmetered caller calls the
// copy; an initialiser is replaced by its copy too. Calls into other units and indirect calls are
// not followed. Returns every function of the unit that stays unmetered.
SmallPtrSet<const Function*, 32> keepOutOfMetering(Module& m, const SmallPtrSet<const Function*, 8>& optedOut) {
  SmallPtrSet<const Function*, 32> unmetered(optedOut.begin(), optedOut.end());
  DenseMap<Function*, Function*> copies;
  std::vector<Function*> work;
  // In module order, so that the copies come out in the same order in every build.
  for (Function& f : m)
    if (optedOut.count(&f) && !f.isDeclaration()) work.push_back(&f);

  auto unmeteredVersion = [&](Function* f) -> Function* {
    if (f->isDeclaration() || f->hasAvailableExternallyLinkage() || isRuntimeRoutine(*f) || unmetered.count(f))
      return f;
    if (auto it = copies.find(f); it != copies.end()) return it->second;
    ValueToValueMapTy map;
    Function* copy = CloneFunction(f, map);
    copy->setName(f->getName() + ".unmetered");
    internalise(*copy);
    copies[f] = copy;
    unmetered.insert(copy);
    work.push_back(copy);
    return copy;
  };
  auto redirect = [&](Use& use) {
    auto* f = dyn_cast<Function>(use.get()->stripPointerCasts());
    if (!f) return;
    Function* version = unmeteredVersion(f);
    if (version != f) use.set(ConstantExpr::getPointerCast(version, use.get()->getType()));
  };

  DenseMap<Function*, Function*> initialiserCopies;
  for (Function* f : initialisers(m)) initialiserCopies[f] = unmeteredVersion(f);
  replaceInitialisers(m, initialiserCopies);

  while (!work.empty()) {
    Function* f = work.back();
    work.pop_back();
    for (Instruction& inst : instructions(*f)) {
      auto* call = dyn_cast<CallBase>(&inst);
      if (!call || call->isInlineAsm()) continue;
      redirect(call->getCalledOperandUse());
      if (const Function* callee = call->getCalledFunction(); callee && isExitRegistration(*callee))
        for (Use& arg : call->args()) redirect(arg);
    }
  }
  // Originals that only unmetered code used (an initialiser's helpers) are gone now.
  // Erasing one can leave another unused, so until none goes.
  std::vector<Function*> originals;
  for (auto& entry : copies) originals.push_back(entry.first);
  for (bool erased = true; erased;) {
    erased = false;
    for (Function*& original : originals) {
      if (!original) continue;
      original->removeDeadConstantUsers();
      if (!original->hasLocalLinkage() || !original->use_empty()) continue;
      original->eraseFromParent();
      original = nullptr;
      erased = true;
    }
  }
  return unmetered;
}

}  // namespace

PreservedAnalyses UnmeteredOutOfLinePass::run(Module& m, ModuleAnalysisManager&) {
  bool changed = false;
  for (const Function* opted : optedOutFunctions(m)) {
    auto* f = const_cast<Function*>(opted);
    if (f->hasFnAttribute(Attribute::AlwaysInline) || f->hasFnAttribute(Attribute::NoInline)) continue;
    f->addFnAttr(Attribute::NoInline);
    changed = true;
  }
  return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

PreservedAnalyses MeteringPass::run(Module& m, ModuleAnalysisManager&) {
  // A unit is metered once, even when the plug-in is loaded twice or the pass named twice: a second
  // run would charge every block and commit every return twice.
  if (m.getNamedMetadata(kMeteredMarker)) return PreservedAnalyses::all();
  m.getOrInsertNamedMetadata(kMeteredMarker);

  const SmallPtrSet<const Function*, 8> optedOut = optedOutFunctions(m);
  const SmallPtrSet<const Function*, 32> unmetered = keepOutOfMetering(m, optedOut);
  TargetLibraryInfoImpl libraryImpl{Triple(m.getTargetTriple())};
  TargetLibraryInfo library{libraryImpl};

  std::vector<Function*> metered;
  SmallPtrSet<const Function*, 32> meteredSet;
  for (Function& f : m) {
    if (f.isDeclaration() || f.hasAvailableExternallyLinkage() || f.hasFnAttribute(Attribute::Naked) ||
        isRuntimeRoutine(f) || unmetered.count(&f))
      continue;
    metered.push_back(&f);
    meteredSet.insert(&f);
  }

  // Whether a call may reach metered code: any function defined here (an opted-out one may itself call
  // metered code, so its inferred attributes are as stale as a metered one's), an indirect call, or a
  // declaration that another unit may meter. Intrinsics, the runtime and library functions that the
  // compiler knows by name keep their attributes.
  auto mayReachMetered = [&](const Function* callee) {
    if (!callee) return true;
    if (callee->isIntrinsic() || isRuntimeRoutine(*callee)) return false;
    if (!callee->isDeclaration()) return true;
    LibFunc known;
    return !library.getLibFunc(*callee, known);
  };
  for (Function& f : m)
    if (mayReachMetered(&f)) stripFalsified(f);
  for (Function& f : m) {
    if (f.isDeclaration()) continue;
    for (Instruction& inst : instructions(f))
      if (auto* call = dyn_cast<CallBase>(&inst);
          call && !call->isInlineAsm() && mayReachMetered(call->getCalledFunction()))
        stripFalsified(*call);
  }

  if (metered.empty()) return PreservedAnalyses::none();  // only attributes changed
  const Words words = declareRuntime(m);
  for (Function* f : metered) meterFunction(*f, words);

  SmallPtrSet<Comdat*, 8> leftComdats;
  auto internaliseLinkOnce = [&](GlobalValue& value) {
    if (auto* object = dyn_cast<GlobalObject>(&value); object && object->getComdat())
      leftComdats.insert(object->getComdat());
    internalise(value);
  };
  for (Function* f : metered)
    if (f->hasLinkOnceODRLinkage()) internaliseLinkOnce(*f);
  for (GlobalAlias& alias : m.aliases()) {
    auto* target = dyn_cast<Function>(alias.getAliasee()->stripPointerCasts());
    if (alias.hasLinkOnceODRLinkage() && target && meteredSet.count(target)) internaliseLinkOnce(alias);
  }
  // A local member of a group that an internalised function left may be referenced by that function,
  // which now stays even when the linker drops the group for another unit's copy: take it out too.
  if (!leftComdats.empty())
    for (GlobalObject& object : m.global_objects())
      if (object.hasLocalLinkage() && object.getComdat() && leftComdats.count(object.getComdat()))
        object.setComdat(nullptr);
  return PreservedAnalyses::none();
}

}  // namespace kav
