// Helpers shared by the instrumentation steps.
#pragma once

#include "llvm/IR/Instruction.h"
#include "llvm/IR/Metadata.h"

namespace kav {

// Marks an instruction that metering added, so that sanitizers which run after the pass leave it
// alone: the words and counters it touches are valid for the whole life of the thread or process.
inline llvm::Instruction* markInstrumentation(llvm::Instruction* inst) {
  inst->setMetadata("nosanitize", llvm::MDNode::get(inst->getContext(), {}));
  return inst;
}

}  // namespace kav
