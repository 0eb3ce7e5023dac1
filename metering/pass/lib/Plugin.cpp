// Registers the metering passes with clang (-fpass-plugin) and opt (-passes=kav-metering,
// -passes=kav-unmetered-out-of-line).
#include "kav/MeteringPass.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"

using namespace llvm;

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "kav-metering", "1", [](PassBuilder& builder) {
            // First, so that no unmetered body is inlined into metered code.
            builder.registerPipelineStartEPCallback(
                [](ModulePassManager& passes, OptimizationLevel) { passes.addPass(kav::UnmeteredOutOfLinePass()); });
            // Last, so that weights and constants describe the blocks that are finally emitted. This
            // extension point runs in the -O0 pipeline too.
            builder.registerOptimizerLastEPCallback(
                [](ModulePassManager& passes, OptimizationLevel) { passes.addPass(kav::MeteringPass()); });
            builder.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager& passes, ArrayRef<PassBuilder::PipelineElement>) {
                  if (name == "kav-metering") {
                    passes.addPass(kav::MeteringPass());
                    return true;
                  }
                  if (name == "kav-unmetered-out-of-line") {
                    passes.addPass(kav::UnmeteredOutOfLinePass());
                    return true;
                  }
                  return false;
                });
          }};
}
