// Instance generation on the simulated driver with the stand-in kernels: the buffers it makes and
// releases, its sixteen launches with their shapes and arguments, the parameter table it draws, and
// how every kind of failure ends it.
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/chacha.h>
#include <algorithm>
#include <bit>
#include <string>
#include <variant>

#include "fixture.hpp"
#include "kav/fault.hpp"
#include "kav/kernels/chacha12.h"
#include "support/capture.hpp"

namespace challenge_test {
namespace {

// The order of lookup, not of launch: sizes are looked up before weights but launched after them.
// Eleven names cover sixteen launches because greedy_bipartition runs five times and
// finalize_hyperedges twice. The position of finalize_hyperedges, fifth, matters to the test of a
// module that lacks it.
const char* const kFetchOrder[] = {"generate_hyperedge_sizes", "finalize_hyperedge_sizes", "generate_node_weights",
                                   "generate_hyperedges",      "finalize_hyperedges",      "initialize_partitioning",
                                   "greedy_bipartition",       "finalize_bipartition",     "shuffle_nodes",
                                   "finalize_shuffle",         "calc_connectivity_metric"};

std::array<std::uint8_t, 32> counting_seed() {
  std::array<std::uint8_t, 32> seed;
  // Gives 3, 10, 17 up to 220, all distinct and within a byte, so swapped or dropped seed bytes
  // would change the result.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return seed;
}

// The buffers generation makes, in order of creation, with their byte counts.
struct Planned {
  // Labels ending in "@" and a level number mark buffers that live for one level only;
  // expected_memory_events depends on this form.
  std::string label;
  std::uint64_t bytes;
};

// `level_words`: the 64-bit words of each level's two bit buffers, levels 1 to 5.
std::vector<Planned> creation_plan(std::uint32_t C, std::uint32_t T, std::uint32_t num_nodes,
                                   const std::array<std::uint64_t, 5>& level_words) {
  // Widened first so that the byte counts are computed in 64 bits; 4 * C would wrap in 32 bits
  // from C = 2^30 on.
  const std::uint64_t c = C, t = T;
  // Twelve buffers come before the first level. There are C nodes as well as C hyperedges at this
  // stage, so both offset tables have C + 1 entries, and "params" is 20 floats of 4 bytes.
  std::vector<Planned> plan = {{"seed", 32},
                               {"sizes", 4 * c},
                               {"offsets", 4 * (c + 1)},
                               {"weights", 4 * c},
                               {"total", 4},
                               {"params", 80},
                               {"nodes0", 4 * t},
                               {"degrees0", 4 * c},
                               {"node_edges0", 4 * t},
                               {"node_offsets0", 4 * (c + 1)},
                               {"baseline", 4 * c},
                               {"aux", 4 * c}};
  for (int level = 1; level <= 5; ++level) {
    const std::string l = std::to_string(level);
    plan.push_back({"bits0@" + l, 8 * level_words[level - 1]});
    plan.push_back({"bits1@" + l, 8 * level_words[level - 1]});
    plan.push_back({"snapshot@" + l, 4 * c});
  }
  // Nine more buffers bring the total to 12 + 15 + 9 = 36. Only "node_offsets" shrinks with the
  // removed nodes: C = 1500 with 3 removed gives 1498 entries, while "degrees" keeps all 1500.
  for (auto p : std::vector<Planned>{{"scratch_a", 4 * c},
                                     {"shuffled", 4 * c},
                                     {"nodes", 4 * t},
                                     {"scratch_b", 4 * c},
                                     {"degrees", 4 * c},
                                     {"removed", 4},
                                     {"node_edges", 4 * t},
                                     {"node_offsets", 4 * (std::uint64_t{num_nodes} + 1)},
                                     {"metric", 4}})
    plan.push_back(p);
  return plan;
}

// The allocations and frees of a run as "+label" and "-label", labels given to allocations in plan order.
std::vector<std::string> memory_events(const DeviceLog& log, const std::vector<Planned>& plan) {
  std::vector<std::string> events;
  // Keyed by address and erased on free, because the driver may hand a released address to a later
  // buffer, which must then get its own label.
  std::map<std::uint64_t, std::string> live;
  std::size_t next = 0;
  for (const auto& m : log.memory) {
    if (m.alloc) {
      // An allocation beyond the plan is labelled "extra", so it shows up as a mismatch instead of
      // reading past the end of the plan.
      const std::string label = next < plan.size() ? plan[next++].label : "extra";
      live[m.dptr] = label;
      events.push_back("+" + label);
    } else {
      // An address that is not live yields a bare "-", which no expected event equals.
      events.push_back("-" + live[m.dptr]);
      live.erase(m.dptr);
    }
  }
  return events;
}

// Each level's three buffers go at the end of the level, newest first; everything else that is not
// part of the instance goes at the end, newest first.
std::vector<std::string> expected_memory_events(const std::vector<Planned>& plan) {
  // These six move into the returned Challenge, so no release is expected for them while it is
  // alive.
  const std::set<std::string> kept = {"sizes", "offsets", "nodes", "degrees", "node_offsets", "node_edges"};
  std::vector<std::string> events;
  std::vector<std::string> to_release;
  for (const auto& p : plan) {
    events.push_back("+" + p.label);
    // The snapshot is the last buffer made in a level, so the level's three releases follow
    // directly, before the next level's first allocation.
    if (p.label.rfind("snapshot@", 0) == 0) {
      // The prefix "snapshot@" has nine characters, so "snapshot@3" leaves "3".
      const std::string level = p.label.substr(9);
      for (const char* b : {"snapshot@", "bits1@", "bits0@"}) events.push_back("-" + std::string(b) + level);
    } else if (p.label.find('@') == std::string::npos && kept.count(p.label) == 0) {
      to_release.push_back(p.label);
    }
  }
  // With the kept buffers left out, the tail begins with metric, removed, scratch_b, shuffled,
  // scratch_a, aux and baseline, and ends with seed.
  for (auto it = to_release.rbegin(); it != to_release.rend(); ++it) events.push_back("-" + *it);
  return events;
}

// One expected parameter: a buffer by its label, or a scalar's 32 bits.
using Word = std::variant<std::string, std::uint32_t>;
// Holds the shape and arguments of one launch. Buffers are named by label because their addresses
// are known only after the run; the test then swaps each label for the logged address.
struct ExpectedLaunch {
  std::string name;
  std::uint32_t grid, block, shared;
  std::vector<Word> words;
};

// Comparing bit patterns demands exact equality and matches the way a float argument appears in a
// record's words.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

std::vector<ExpectedLaunch> launch_plan(std::uint32_t C, std::uint32_t T, std::uint32_t R) {
  // Rounds up to whole blocks of 1024: 1000 and 1024 both give 1, and 1500 gives 2.
  const std::uint32_t g = (C + 1023) >> 10;
  const std::uint32_t nn = C - R;
  using S = std::string;
  // Weights are launched before sizes, although the sizes buffer is created first. The first
  // finalize_hyperedges works on all C nodes and on the buffers whose labels end in 0.
  std::vector<ExpectedLaunch> plan = {
      {"generate_node_weights", g, 1024, 0, {S("seed"), C, 0x3f800000u, 0x459b3000u, 0xbfa4a8c2u, S("weights")}},
      {"generate_hyperedge_sizes", g, 1024, 0, {S("seed"), C, 2u, std::min(C, 1954u), 0xbfc7c84cu, S("sizes")}},
      {"finalize_hyperedge_sizes", 1, 1, 0, {C, S("sizes"), S("offsets"), S("total")}},
      {"generate_hyperedges",
       g,
       1024,
       0,
       {S("seed"), C, C, T, S("sizes"), S("offsets"), S("weights"), S("params"), S("nodes0"), S("degrees0")}},
      {"finalize_hyperedges",
       g,
       1024,
       0,
       {C, C, S("sizes"), S("offsets"), S("nodes0"), S("degrees0"), S("node_edges0"), S("node_offsets0")}},
      {"initialize_partitioning", g, 1024, 0, {C, S("degrees0"), S("baseline"), S("aux")}},
  };
  // The grid doubles with the level, from 2 blocks to 32, and does not depend on C. Each level has
  // its own snapshot and bit buffers, while the baseline partition is passed to all five.
  for (std::uint32_t level = 1; level <= 5; ++level) {
    const S l = std::to_string(level);
    plan.push_back({"greedy_bipartition",
                    1u << level,
                    1024,
                    400,
                    {level, C, C, S("node_edges0"), S("node_offsets0"), S("aux"), S("degrees0"), "snapshot@" + l,
                     S("baseline"), "bits0@" + l, "bits1@" + l}});
  }
  plan.push_back({"finalize_bipartition", 1, 1024, 0, {C, 64u, S("baseline")}});
  // Takes both the first set of node buffers and the new ones. From here on the launches refer to
  // "nodes", "degrees" and "shuffled" and no longer to "nodes0", "degrees0" and "baseline".
  plan.push_back({"shuffle_nodes",
                  g,
                  1024,
                  0,
                  {S("seed"), C, S("baseline"), S("sizes"), S("offsets"), S("nodes0"), S("degrees0"), S("node_edges0"),
                   S("node_offsets0"), S("weights"), S("aux"), S("scratch_a"), S("shuffled"), S("nodes"),
                   S("scratch_b"), S("degrees"), S("removed")}});
  plan.push_back({"finalize_shuffle", g, 1024, 0, {S("seed"), C, S("sizes"), S("offsets"), S("nodes")}});
  // The same kernel as in the fifth launch, now with the reduced node count: 1497 nodes but still
  // 1500 hyperedges when C = 1500 and R = 3. The grid stays sized by C.
  plan.push_back({"finalize_hyperedges",
                  g,
                  1024,
                  0,
                  {nn, C, S("sizes"), S("offsets"), S("nodes"), S("degrees"), S("node_edges"), S("node_offsets")}});
  plan.push_back({"calc_connectivity_metric", g, 1024, 0, {C, S("offsets"), S("nodes"), S("shuffled"), S("metric")}});
  return plan;
}

// The table from the first seven keystream words, every rounding explicit: each product and sum is
// exact in double precision and rounded to single precision once, as the float operations must be.
std::array<float, 20> expected_params(const std::uint32_t words[7]) {
  float u[7];
  // Dropping the low 8 bits leaves 24, which a float holds exactly, so the division by 2^24 is
  // exact too. The result lies in [0, 1), with 16777215 / 16777216 as its largest value.
  for (int i = 0; i < 7; ++i) u[i] = static_cast<float>(words[i] >> 8) / 16777216.0f;
  // Two 24-bit significands multiply to at most 48 bits, within the 53 of a double. A fused
  // multiply-add would skip the rounding of the product and could differ in the last bit.
  auto mul = [](float a, float b) { return static_cast<float>(static_cast<double>(a) * b); };
  auto add = [](float a, float b) { return static_cast<float>(static_cast<double>(a) + b); };
  // Entries 8 to 19 stay zero and are compared as well, so the whole table of 20 is fixed by seven
  // draws.
  std::array<float, 20> p{};
  // The one nonzero entry without a draw. Entry 1 therefore takes the first keystream word, and
  // entry n the word at index n - 1.
  p[0] = 20.0f;
  p[1] = add(20.0f, mul(4.0f, u[0]));
  p[2] = add(19.0f, mul(14.0f, u[1]));
  p[3] = add(20.0f, mul(6.0f, u[2]));
  p[4] = add(1.0f, mul(15.0f, u[3]));
  p[5] = mul(0.3f, u[4]);
  p[6] = mul(0.1f, u[5]);
  p[7] = mul(0.01f, u[6]);
  return p;
}

class GenerateTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    load(STANDIN_MODULE);
    // Must follow load(): Standin opens the module with RTLD_NOLOAD and throws if it is not loaded
    // yet.
    standin = std::make_unique<Standin>(STANDIN_MODULE);
  }
  void TearDown() override {
    // The Standin holds its own dlopen handle, given back here before the base class takes the
    // device set-up down.
    standin.reset();
    DeviceFixture::TearDown();
  }

  kav::Result<Challenge> generate(std::uint32_t C, const std::array<std::uint8_t, 32>& seed = counting_seed()) {
    // Starts the log at this call, so counts and allocation positions in the tests are those of a
    // single generation.
    sim().simgpu_call_log_clear();
    return generate_instance(seed, Track{C}, module, stream);
  }

  // Before each failing run: a fresh log, the stand-in's records cleared, one injected failure.
  void inject(const char* call, std::uint64_t nth, int code) {
    // Removes what an earlier case injected before the new failure is armed, so only one is
    // pending per run.
    sim().simgpu_clear_failures();
    // Set again on each call, since every new Standin resets the configuration that the module's
    // kernels read.
    standin->config->total_connections = 5;
    sim().simgpu_fail_call(call, nth, code);
  }

  // Held by pointer so that a test can replace it. Building a new one resets the records and
  // configuration shared by all Standin objects on this module.
  std::unique_ptr<Standin> standin;
};

TEST_F(GenerateTest, MakesLaunchesAndReleasesExactlyAsPlanned) {
  // The levels' bit-buffer sizes are written out per count, not derived the way generation derives them.
  const struct {
    // The counts cover a grid of two blocks (1500), a rounded-up block (1000), an exactly full one
    // (1024) and the smallest sizes. The last row removes its only node, leaving zero nodes and a
    // node offset table with one entry.
    std::uint32_t C, T, R;
    // As a check by hand, 1500 bits fill 24 words of 64, and 2^level times that gives 48 at level
    // 1 and 768 at level 5. Counts 64 and 1 both need one word, so their rows agree.
    std::array<std::uint64_t, 5> level_words;
  } cases[] = {{1500, 7, 3, {48, 96, 192, 384, 768}},
               {1000, 4, 2, {32, 64, 128, 256, 512}},
               {1024, 5, 0, {32, 64, 128, 256, 512}},
               {64, 3, 0, {2, 4, 8, 16, 32}},
               {1, 2, 1, {2, 4, 8, 16, 32}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("C=" + std::to_string(c.C));
    // Resets the same module state that the fixture's own standin points to, so no records or
    // settings carry over from the previous count.
    auto probe = std::make_unique<Standin>(STANDIN_MODULE);
    probe->config->total_connections = c.T;
    probe->config->removed_nodes = c.R;
    probe->config->metric_offset = 0xc0ffee;
    const std::uint64_t stream_refs = stream->ref_count();
    const auto seed = counting_seed();

    auto made = generate(c.C, seed);
    ASSERT_TRUE(made) << made.error()->to_string();
    const DeviceLog log = read_device_log();

    EXPECT_EQ(log.fetched, std::vector<std::string>(std::begin(kFetchOrder), std::end(kFetchOrder)));

    const auto plan = creation_plan(c.C, c.T, c.C - c.R, c.level_words);
    const auto allocs = log.allocs();
    // Stops the test on a mismatch, because the loop below pairs allocations with the plan by
    // position.
    ASSERT_EQ(allocs.size(), plan.size());
    std::map<std::string, std::uint64_t> address;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(allocs[i].bytes, plan[i].bytes) << plan[i].label;
      address[plan[i].label] = allocs[i].dptr;
    }

    const Challenge& ch = *made;
    // The result still owns these six, so the release check has to exempt them; the other 30 must
    // be gone already.
    const std::set<std::uint64_t> kept = {address["sizes"],   address["offsets"],      address["nodes"],
                                          address["degrees"], address["node_offsets"], address["node_edges"]};
    expect_released_in_reverse(log, kept);
    EXPECT_EQ(memory_events(log, plan), expected_memory_events(plan));
    EXPECT_EQ(ch.hyperedge_sizes.cu_device_ptr, address["sizes"]);
    EXPECT_EQ(ch.hyperedge_offsets.cu_device_ptr, address["offsets"]);
    EXPECT_EQ(ch.hyperedge_nodes.cu_device_ptr, address["nodes"]);
    EXPECT_EQ(ch.node_degrees.cu_device_ptr, address["degrees"]);
    EXPECT_EQ(ch.node_offsets.cu_device_ptr, address["node_offsets"]);
    EXPECT_EQ(ch.node_hyperedges.cu_device_ptr, address["node_edges"]);
    // Lengths are in elements, not bytes. The degrees keep C entries although num_nodes is C - R,
    // while the node offsets follow the reduced count.
    EXPECT_EQ(ch.hyperedge_sizes.len, c.C);
    EXPECT_EQ(ch.hyperedge_offsets.len, c.C + 1ull);
    EXPECT_EQ(ch.node_degrees.len, c.C);
    EXPECT_EQ(ch.node_offsets.len, c.C - c.R + 1ull);
    EXPECT_EQ(ch.hyperedge_nodes.len, c.T);
    EXPECT_EQ(ch.node_hyperedges.len, c.T);
    EXPECT_EQ(ch.seed, seed);
    EXPECT_EQ(ch.num_hyperedges, c.C);
    EXPECT_EQ(ch.num_nodes, c.C - c.R);
    EXPECT_EQ(ch.num_parts, 64u);
    EXPECT_EQ(ch.total_connections, c.T);
    // Every stand-in hyperedge is empty, so the metric is the stand-in's offset alone.
    EXPECT_EQ(ch.baseline_connectivity_metric, 0xc0ffeeu);
    EXPECT_TRUE(same_record(ch.node_offsets.stream, stream));
    // The six buffers hold the only references that outlive the call.
    EXPECT_EQ(module->ref_count(), 1u);
    // One stream reference per kept buffer; the 30 released buffers and the kernels have given
    // theirs back.
    EXPECT_EQ(stream->ref_count(), stream_refs + 6);

    const auto expected = launch_plan(c.C, c.T, c.R);
    const auto shapes = log.launches;
    const auto records = probe->launches();
    ASSERT_EQ(shapes.size(), expected.size());
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& e = expected[i];
      SCOPED_TRACE("launch " + std::to_string(i + 1) + " " + e.name);
      EXPECT_EQ(shapes[i].name, e.name);
      EXPECT_EQ(records[i].name, e.name);
      EXPECT_EQ(shapes[i].grid[0], e.grid);
      EXPECT_EQ(shapes[i].block[0], e.block);
      // Covers the four remaining dimensions in one check: the launches are one-dimensional.
      EXPECT_EQ(shapes[i].grid[1] * shapes[i].grid[2] * shapes[i].block[1] * shapes[i].block[2], 1u);
      EXPECT_EQ(shapes[i].shared, e.shared);
      ASSERT_EQ(records[i].param_count, e.words.size());
      for (std::size_t w = 0; w < e.words.size(); ++w) {
        // A label is resolved to the address logged for that buffer, and a scalar is compared by
        // its bits. Using at() makes a label missing from the plan throw instead of matching
        // address 0.
        if (const auto* label = std::get_if<std::string>(&e.words[w]))
          EXPECT_EQ(records[i].words[w], address.at(*label)) << "parameter " << w + 1 << " should be " << *label;
        else
          EXPECT_EQ(records[i].words[w], std::get<std::uint32_t>(e.words[w])) << "parameter " << w + 1;
      }
    }
    // One synchronization per launch; the three reads back to the host add none.
    EXPECT_EQ(sim().simgpu_call_count("cuStreamSynchronize"), 16u);
    probe.reset();
  }
  // The last result went out of scope with its iteration, so nothing may be left once the queued
  // frees have run.
  EXPECT_EQ(live_allocations(), 0u);
  EXPECT_EQ(stream->ref_count(), 1u);
}

TEST_F(GenerateTest, DrawsTheParameterTableFromTheFirstSevenKeystreamWords) {
  // The all-zero seed's keystream is the published zero-key vector: 9bf49a6a 0755f953 811fce12 ...
  const std::uint32_t zero_key_words[7] = {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f,
                                           0xbbc32904, 0x1474e049, 0xa589007e};
  // Any other seed: the words from Crypto++'s ChaCha with 12 rounds, counter 0, nonce 0.
  const auto seed = counting_seed();
  std::uint8_t bytes[28] = {};
  {
    const std::uint8_t iv[8] = {};
    CryptoPP::ChaCha::Encryption cipher;
    // The round count has to be passed by name because Crypto++ uses 20 rounds for ChaCha by
    // default.
    cipher.SetKey(seed.data(), 32,
                  CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 12)(
                      CryptoPP::Name::IV(),
                      CryptoPP::ConstByteArrayParameter(static_cast<const CryptoPP::byte*>(iv), sizeof(iv))));
    const std::uint8_t zeros[28] = {};
    // Encrypting zeros yields the keystream itself, here the 28 bytes that make up seven words.
    cipher.ProcessData(bytes, zeros, sizeof(bytes));
  }
  std::uint32_t seed_words[7];
  // Assembles each word with its lowest byte first, as ChaCha outputs it. The top byte is widened
  // to unsigned before the shift, since shifting it as an int could reach the sign bit.
  for (int i = 0; i < 7; ++i)
    seed_words[i] =
        bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;

  const struct {
    std::array<std::uint8_t, 32> seed;
    const std::uint32_t* words;
  } cases[] = {{{}, zero_key_words}, {seed, seed_words}};
  for (const auto& c : cases) {
    // Computed once per seed and compared for both counts, 1 and 3000, which use grids of one and
    // three blocks.
    const auto expected = expected_params(c.words);
    // The count does not change the draws.
    for (std::uint32_t C : {1u, 3000u}) {
      standin->config->total_connections = 1;
      auto made = generate(C, c.seed);
      ASSERT_TRUE(made) << made.error()->to_string();
      const auto records = standin->launches();
      // Found by name instead of by position, because only this launch receives the parameter
      // table.
      const auto at = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return std::string(r.name) == "generate_hyperedges"; });
      ASSERT_NE(at, records.end());
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ(bits_of(at->hyperedge_params[i]), bits_of(expected[i])) << "entry " << i << " C=" << C;
      standin = std::make_unique<Standin>(STANDIN_MODULE);
    }
  }
  // A spot check of the formula on the zero seed: w = 0x6a9af49b gives u1 = 0x6a9af4 / 2^24, and
  // 4 * u1 = 6986484 / 2^22 is exact, so entry 1 is 20 + 1.665707... rounded once: 21.665707.
  EXPECT_FLOAT_EQ(expected_params(zero_key_words)[1], 21.665707f);
}

// Each failing step ends generation with its error after releasing, in reverse order of creation,
// exactly what had been made, and leaves the module and stream references as they were.
TEST_F(GenerateTest, EveryFailingStepReleasesWhatExistsInReverseOrder) {
  struct Injection {
    const char* call;
    std::uint64_t nth;
    std::size_t launches;  // kernel launches made before generation stops
  };
  std::vector<Injection> cases;
  // All eleven lookups come before the first allocation and launch, so a failure in any of them
  // leaves nothing to release.
  for (std::uint64_t n = 1; n <= 11; ++n) cases.push_back({"cuModuleGetFunction", n, 0});
  // Allocations 1-12 come before launch 1, 3, 4 or 6; the level buffers at 13 + 3 (L - 1) and after.
  const std::size_t launches_before_alloc[] = {0, 0, 0, 0, 0, 3, 3, 3, 3, 3, 5, 5};
  for (std::uint64_t n = 1; n <= 12; ++n) cases.push_back({"cuMemAllocAsync", n, launches_before_alloc[n - 1]});
  // For level 3 the bit buffers are allocations 19 and 20, after 5 + 3 = 8 launches. The third
  // buffer of each level, the snapshot, is left out here because its failure raises a fault
  // instead of returning an error.
  for (std::uint64_t level = 1; level <= 5; ++level) {
    cases.push_back({"cuMemAllocAsync", 13 + 3 * (level - 1), 5 + level});
    cases.push_back({"cuMemAllocAsync", 14 + 3 * (level - 1), 5 + level});
  }
  // The six buffers for shuffling follow finalize_bipartition, the twelfth launch. The next two
  // wait for both shuffle launches, and the metric buffer for the fifteenth.
  for (std::uint64_t n = 28; n <= 33; ++n) cases.push_back({"cuMemAllocAsync", n, 12});
  cases.push_back({"cuMemAllocAsync", 34, 14});
  cases.push_back({"cuMemAllocAsync", 35, 14});
  cases.push_back({"cuMemAllocAsync", 36, 15});
  // The failing launch is logged as well, so failure n shows n launches. A failing synchronization
  // n comes after launch n and gives the same count.
  for (std::uint64_t n = 1; n <= 16; ++n) cases.push_back({"cuLaunchKernel", n, n});
  for (std::uint64_t n = 1; n <= 16; ++n) cases.push_back({"cuStreamSynchronize", n, n});
  // The three reads fetch the total after launch 3, the number of removed nodes after launch 13
  // and the metric after launch 16.
  cases.push_back({"cuMemcpyDtoHAsync_v2", 1, 3});
  cases.push_back({"cuMemcpyDtoHAsync_v2", 2, 13});
  cases.push_back({"cuMemcpyDtoHAsync_v2", 3, 16});
  cases.push_back({"cuMemcpyHtoDAsync_v2", 1, 0});
  cases.push_back({"cuMemcpyHtoDAsync_v2", 2, 3});
  cases.push_back({"cuMemsetD8Async", 1, 0});
  // Of the 36 buffers, two are filled by upload and five snapshots by device copy, which leaves 29
  // to be zeroed. The last of these is the metric buffer, after launch 15.
  cases.push_back({"cuMemsetD8Async", 29, 15});

  const std::uint64_t stream_refs = stream->ref_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    inject(c.call, c.nth, CUDA_ERROR_LAUNCH_FAILED);
    auto made = generate(100);
    ASSERT_FALSE(made);
    EXPECT_EQ(code_of(made.error()), static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
    const DeviceLog log = read_device_log();
    EXPECT_EQ(log.kernel_launches().size(), c.launches);
    if (std::string(c.call) == "cuModuleGetFunction") {
      // The failed lookup is logged too, so the length equals nth and shows that no further lookup
      // was tried.
      EXPECT_EQ(log.fetched.size(), c.nth);
      EXPECT_EQ(log.alloc_attempts, 0u);
    }
    // Attempts include the failed call, so equality means that generation asked for no more memory
    // after the failure.
    if (std::string(c.call) == "cuMemAllocAsync") EXPECT_EQ(log.alloc_attempts, c.nth);
    expect_released_in_reverse(log);
    EXPECT_EQ(live_allocations(), 0u);
    EXPECT_EQ(module->ref_count(), 1u);
    EXPECT_EQ(stream->ref_count(), stream_refs);
    // Clears the records before the next case. The new object opens the module before the old one
    // closes its handle.
    standin = std::make_unique<Standin>(STANDIN_MODULE);
  }
}

// A failed copy for a level's snapshot is a fault; its unwinding releases the level's bit buffers and
// every earlier buffer in reverse order.
TEST_F(GenerateTest, AFailedSnapshotCopyFaultsAndUnwindsInReverseOrder) {
  // Snapshots are allocations 15 + 3 (L - 1): 15 belongs to level 1, after 6 launches, and 27 to
  // level 5, after 10. The third device copy is the snapshot of level 3, after 8.
  const struct {
    const char* call;
    std::uint64_t nth;
    std::size_t launches;
  } cases[] = {{"cuMemAllocAsync", 15, 6}, {"cuMemAllocAsync", 27, 10}, {"cuMemcpyDtoDAsync_v2", 3, 8}};
  const std::uint64_t stream_refs = stream->ref_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    inject(c.call, c.nth, CUDA_ERROR_OUT_OF_MEMORY);
    // Begun before generation runs, because the fault's diagnostic is written to stderr and is not
    // taken from the exception.
    kav_test::Capture captured_stderr(STDERR_FILENO);
    bool faulted = false;
    try {
      (void)generate(100);
    } catch (const kav::Fault&) {
      // Reached only after unwinding has destroyed generation's buffers, so the log read below
      // already contains their releases.
      faulted = true;
    }
    const std::string diagnostic = captured_stderr.text();
    EXPECT_TRUE(faulted);
    EXPECT_NE(diagnostic.find("CUDA_ERROR_"), std::string::npos) << diagnostic;
    // Raised by the device layer's buffer copy, not at the generator's call.
    EXPECT_NE(diagnostic.find("devkin/src/driver/safe/core.cpp:"), std::string::npos) << diagnostic;
    const DeviceLog log = read_device_log();
    EXPECT_EQ(log.kernel_launches().size(), c.launches);
    expect_released_in_reverse(log);
    EXPECT_EQ(live_allocations(), 0u);
    EXPECT_EQ(module->ref_count(), 1u);
    EXPECT_EQ(stream->ref_count(), stream_refs);
    standin = std::make_unique<Standin>(STANDIN_MODULE);
  }
}

// On a fuel-checked stream each launch is followed by the finalize step; its verdict of exhaustion
// ends generation with code 1000 before anything further is launched.
TEST_F(GenerateTest, RunningOutOfFuelEndsGenerationWithCode1000) {
  // Switched before the reference count is taken, so the later comparisons concern this stream and
  // not the default one.
  stream = ctx->fuel_check_stream();
  const std::uint64_t stream_refs = stream->ref_count();
  {
    standin->config->total_connections = 4;
    auto made = generate(100);
    ASSERT_TRUE(made) << made.error()->to_string();
    const DeviceLog log = read_device_log();
    // kernel_launches() leaves out the finalize steps, while log.launches holds both: 16 kernels
    // and 32 entries, in alternating order.
    EXPECT_EQ(log.kernel_launches().size(), 16u);
    EXPECT_EQ(log.launches.size(), 32u);
    for (std::size_t i = 0; i < log.launches.size(); i += 2) EXPECT_EQ(log.launches[i + 1].name, "finalize_kernel");
  }
  // Picks the first launch, the first bipartition level (7), shuffle_nodes (13) and the metric
  // (16), so exhaustion is met with few, many and nearly all buffers alive.
  for (std::uint32_t k : {1u, 7u, 13u, 16u}) {
    SCOPED_TRACE("exhausted at launch " + std::to_string(k));
    standin = std::make_unique<Standin>(STANDIN_MODULE);
    standin->config->total_connections = 4;
    // Set after the new Standin, whose construction resets the configuration.
    standin->config->exhaust_at = k;
    auto made = generate(100);
    ASSERT_FALSE(made);
    EXPECT_EQ(code_of(made.error()), KAV_ERROR_OUT_OF_FUEL);
    EXPECT_EQ(made.error()->message(), DriverError(KAV_ERROR_OUT_OF_FUEL).debug_text());
    const DeviceLog log = read_device_log();
    EXPECT_EQ(log.kernel_launches().size(), k);
    // The finalize step of launch k runs too, since it delivers the verdict; nothing follows it.
    EXPECT_EQ(log.launches.size(), 2 * k);
    expect_released_in_reverse(log);
    EXPECT_EQ(live_allocations(), 0u);
    EXPECT_EQ(stream->ref_count(), stream_refs);
  }
}

TEST_F(GenerateTest, AModuleWithoutAKernelFailsBeforeAnyAllocation) {
  // The fixture's standin still refers to the first module, so this test relies on the driver log
  // alone.
  module.reset();
  load(STANDIN_MODULE_NO_FINALIZE_HYPEREDGES);
  const std::uint64_t stream_refs = stream->ref_count();
  auto made = generate(100);
  ASSERT_FALSE(made);
  EXPECT_EQ(code_of(made.error()), static_cast<std::uint32_t>(CUDA_ERROR_NOT_FOUND));
  const DeviceLog log = read_device_log();
  // finalize_hyperedges is the fifth name. Its failed lookup is logged, and the six names after it
  // are never tried.
  EXPECT_EQ(log.fetched, std::vector<std::string>(std::begin(kFetchOrder), std::begin(kFetchOrder) + 5));
  EXPECT_EQ(log.alloc_attempts, 0u);
  EXPECT_EQ(module->ref_count(), 1u);
  EXPECT_EQ(stream->ref_count(), stream_refs);
}

TEST_F(GenerateTest, RefusesACountBeyondThe32BitGrid) {
  // Adding 1023 for the round-up gives exactly 2^32, which wraps to 0 in 32 bits and would make an
  // empty grid. One less, 4294966272, gives 4294967295 and still fits.
  auto made = generate(4294966273u);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error()->message(), "Track count 4294966273 exceeds the supported maximum of 4294966272");
  // The count is refused before the first kernel lookup, so no driver resources are involved.
  EXPECT_TRUE(read_device_log().fetched.empty());
  EXPECT_EQ(module->ref_count(), 1u);
}

}  // namespace
}  // namespace challenge_test
