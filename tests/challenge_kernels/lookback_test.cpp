// The look-back count over in-order tickets, and through it the acquire loads and release stores of
// portable.cuh: the counts must equal plain prefix sums whatever the number of workers.
#include "kernel_fixture.hpp"

namespace {

TEST_F(KernelTest, LookBackCountEqualsThePrefixSumWithAnyNumberOfWorkers) {
  struct Case {
    uint32_t n;
    unsigned workers;
    uint32_t density;  // percent of set terms
  };
  for (Case c : {Case{1, 1, 100}, Case{1025, 2, 50}, Case{200000, 4, 50}, Case{200000, 15, 3}, Case{70000, 15, 100}}) {
    SCOPED_TRACE(c.n);
    sim.simgpu_set_worker_threads(c.workers);
    std::mt19937 rng(c.n + c.workers);
    std::vector<uint32_t> terms(c.n);
    for (auto& t : terms) t = rng() % 100 < c.density ? 1u : 0u;
    const CUdeviceptr status = pipe.zeros(4ull * c.n), ticket = pipe.zeros(4), out = pipe.zeros(4ull * c.n);
    pipe.launch("test_lookback_count", (c.n + 1023) >> 10, 1024, c.n, pipe.upload(terms), status, ticket, out);
    const auto got = pipe.read(out, c.n);
    const auto published = pipe.read(status, c.n);
    uint32_t before = 0;
    for (uint32_t t = 0; t < c.n; ++t) {
      ASSERT_EQ(before, got[t]) << "position " << t;
      before += terms[t];
      ASSERT_EQ(3 + before, published[t]) << "position " << t;  // every position ends with its inclusive count
    }
  }
}

}  // namespace
