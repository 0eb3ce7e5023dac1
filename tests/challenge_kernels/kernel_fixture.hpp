// simgpu with the kernel module loaded, and the generator's pipeline on it.
#pragma once

#include "checks.hpp"
#include "sim_fixture.hpp"

class KernelTest : public Sim {
 protected:
  hg_test::Pipeline pipe{nullptr};
  void SetUp() override {
    Sim::SetUp();
    pipe = hg_test::Pipeline(module);
  }
};
