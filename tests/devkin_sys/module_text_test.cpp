// A module loaded from text, against the fake driver (which accepts any image; simgpu takes only its
// own module files): the driver receives the text itself, zero-terminated, and the module is kept.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "devkin/core.hpp"
#include "devkin/sys.hpp"

namespace {

using devkin::Ptx;
using devkin::driver::CudaContext;

const char* last_image() {
  auto* f = reinterpret_cast<const char* (*)()>(dlsym(devkin::sys::culib().library, "fake_driver_last_image"));
  return f != nullptr ? f() : "";
}

TEST(ModuleFromText, TheDriverReceivesTheTextAndTheModuleIsKept) {
  auto ctx = CudaContext::new_(0);
  ASSERT_TRUE(ctx) << ctx.error().debug_text();
  const std::string text = ".version 8.0\n.target sm_75\n.address_size 64\n";
  auto module = (*ctx)->load_module(Ptx::from_src(text));
  ASSERT_TRUE(module) << module.error().debug_text();
  EXPECT_EQ(std::string(last_image()), text);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*module)->cu_module), 0x5000u);
  EXPECT_TRUE(same_record((*module)->ctx, *ctx));
}

}  // namespace
