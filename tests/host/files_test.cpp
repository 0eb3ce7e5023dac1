/*
 * Checks the host's file handling without starting kav-host or using a device: instance text,
 * partition text, and reading and writing whole files. A four-node TinyInstance is the common
 * sample; the writer turns it into text, the parser must restore its arrays, and damaged variants
 * must be refused. Tables of bad input compare only part of the error message, the part that names
 * the line, hyperedge or path at fault.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files.hpp"

using namespace kav_host;

namespace {

// Four hyperedges on four nodes: {0, 1}, {1, 2, 3}, {3, 0}, {2}.
struct TinyInstance {
  // Hyperedge i owns the pins from offsets[i] up to, but not including, offsets[i + 1]. Hyperedge
  // 1 therefore takes positions 2 to 4 of `nodes`, which are 1, 2 and 3. There is one offset more
  // than hyperedges, and the last equals the pin count, 8.
  std::vector<std::int32_t> offsets{0, 2, 5, 7, 8};
  std::vector<std::int32_t> nodes{0, 1, 1, 2, 3, 3, 0, 2};
  std::uint32_t num_nodes = 4;

  // The cap of 1 fits the rule that the parser applies: 4 / 64 * 1.03 is about 0.06 and rounds up
  // to 1.
  InstanceText text() const { return {*parse_seed("258"), num_nodes, 64, 1, 3, offsets, nodes}; }
};

}  // namespace

TEST(HostHmetis, WritesCommentsHeaderAndOneBasedHyperedges) {
  const TinyInstance tiny;
  const auto text = hmetis_text(tiny.text());
  ASSERT_TRUE(text) << text.error()->to_string();
  // The seed is printed byte by byte, lowest first: 258 is 0x0102 and starts with 0201. The header
  // gives hyperedges before nodes, and each node number goes up by one, so {1, 2, 3} becomes "2 3
  // 4".
  EXPECT_EQ(*text,
            "% kav hypergraph instance\n"
            "% seed 0201000000000000000000000000000000000000000000000000000000000000\n"
            "% num_parts 64\n"
            "% max_part_size 1\n"
            "% baseline_connectivity_metric 3\n"
            "4 4\n"
            "1 2\n"
            "2 3 4\n"
            "4 1\n"
            "3\n");
}

TEST(HostHmetis, RefusesInconsistentAdjacency) {
  // The rows vary a consistent base of three hyperedges over seven pins, with offsets 0, 2, 5, 7.
  // In "falling offsets", hyperedge 1 would run from 5 back to 2; in "pins left over", the offsets
  // end at 6 and leave the seventh pin without an owner.
  const struct {
    const char* what;
    std::vector<std::int32_t> offsets;
    std::vector<std::int32_t> nodes;
    const char* message;
  } cases[] = {
      {"first offset not 0", {1, 2, 5, 7}, {0, 1, 1, 2, 3, 3, 0}, "hyperedge 0 has inconsistent offsets"},
      {"falling offsets", {0, 5, 2, 7}, {0, 1, 1, 2, 3, 3, 0}, "hyperedge 1 has inconsistent offsets"},
      {"offset past the pins", {0, 2, 5, 8}, {0, 1, 1, 2, 3, 3, 0}, "hyperedge 2 has inconsistent offsets"},
      {"pins left over", {0, 2, 5, 6}, {0, 1, 1, 2, 3, 3, 0}, "cover 6 of 7 pins"},
      {"node number too large", {0, 2, 5, 7}, {0, 1, 1, 2, 4, 3, 0}, "hyperedge 1 names node 4 of 4"},
      {"negative node number", {0, 2, 5, 7}, {0, -1, 1, 2, 3, 3, 0}, "hyperedge 0 names node -1"},
      {"no offsets", {}, {}, "no hyperedge offsets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new instance for each row, of which only the arrays are replaced. num_nodes stays 4, so
    // the zero-based node 4 is one past the end.
    TinyInstance tiny;
    tiny.offsets = c.offsets;
    tiny.nodes = c.nodes;
    const auto text = hmetis_text(tiny.text());
    ASSERT_FALSE(text);
    EXPECT_NE(text.error()->message().find(c.message), std::string::npos) << text.error()->message();
  }
}

TEST(HostHmetis, ReadsBackWhatItWrote) {
  const TinyInstance tiny;
  const auto text = hmetis_text(tiny.text());
  ASSERT_TRUE(text);
  const auto parsed = parse_hmetis(*text);
  ASSERT_TRUE(parsed) << parsed.error()->to_string();
  EXPECT_EQ(parsed->seed, *parse_seed("258"));
  EXPECT_EQ(parsed->num_nodes, 4u);
  EXPECT_EQ(parsed->num_parts, 64u);
  EXPECT_EQ(parsed->max_part_size, 1u);
  EXPECT_EQ(parsed->baseline_connectivity_metric, 3u);
  EXPECT_EQ(parsed->hyperedge_offsets, tiny.offsets);
  EXPECT_EQ(parsed->hyperedge_nodes, tiny.nodes);

  // Other writers' comment lines, an explicit unweighted format field, tabs and CRLF line ends.
  const auto loose = parse_hmetis(
      "% kav hypergraph instance\r\n% made by hand\n% seed 258\n% num_parts 64\n% max_part_size 1\n"
      "% baseline_connectivity_metric 3\n4 4 0\n1\t2\r\n% a comment between hyperedges\n 2 3  4\n4 1\n3");
  // The comment between hyperedges must not count as one, and the last hyperedge must be read
  // although no newline follows it.
  ASSERT_TRUE(loose) << loose.error()->to_string();
  EXPECT_EQ(loose->hyperedge_offsets, tiny.offsets);
  EXPECT_EQ(loose->hyperedge_nodes, tiny.nodes);
}

TEST(HostHmetis, RefusesFilesItCannotStandBy) {
  const std::string comments = "% seed 258\n% num_parts 64\n% max_part_size 1\n% baseline_connectivity_metric 3\n";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"4 4\n1 2\n2 3 4\n4 1\n3\n", "not an instance written by kav-host"},
      {"% seed 258\n% num_parts 64\n% max_part_size 1\n4 4\n1 2\n2 3 4\n4 1\n3\n",
       "not an instance written by kav-host"},
      {"% seed 12x\n", "line 1: not a seed"},
      {comments, "no header line"},
      {comments + "4\n", "line 5: the header must be"},
      {comments + "4 4 1\n1 2\n2 3 4\n4 1\n3\n", "line 5: weighted hypergraphs"},
      {comments + "4 5\n1 2\n2 3 4\n4 1\n3\n", "line 5: more nodes (5) than hyperedges (4)"},
      {comments + "4294966273 4\n", "line 5: too many hyperedges"},
      {comments + "0 0\n", "line 5: an instance has at least one hyperedge"},
      {"% seed 258\n% num_parts 4\n% max_part_size 1\n% baseline_connectivity_metric 3\n4 4\n1 2\n2 3 4\n4 1\n3\n",
       "line 2: num_parts is 4, but every instance has 64 parts"},
      {"% seed 258\n% max_part_size 1\n% num_parts 4294967295\n% baseline_connectivity_metric 3\n4 4\n",
       "line 3: num_parts is 4294967295, but every instance has 64 parts"},
      {"% seed 258\n% num_parts 64\n% max_part_size 2\n% baseline_connectivity_metric 3\n4 4\n1 2\n2 3 4\n4 1\n3\n",
       "line 3: max_part_size is 2, but an instance of 4 nodes has a part-size cap of 1"},
      // 70 nodes: 70 / 64 * 1.03 rounds up to 2.
      {comments + "100 70\n", "line 3: max_part_size is 1, but an instance of 70 nodes has a part-size cap of 2"},
      {comments + "4 4\n\n\n\n\n", "the instance has no pins: all 4 hyperedges are empty"},
      {comments + "4 4\n1 2\n2 3 5\n4 1\n3\n", "line 7: node 5 is not between 1 and 4"},
      {comments + "4 4\n1 2\n0 3 4\n4 1\n3\n", "line 7: node 0 is not between 1 and 4"},
      {comments + "4 4\n1 2\n2 x\n4 1\n3\n", "line 7: not a list of node numbers"},
      {comments + "4 4\n1 2\n2 3 4\n4 1\n", "ends after 3 of 4 hyperedges"},
      {comments + "4 4\n1 2\n2 3 4\n4 1\n3\n1\n", "line 10: more hyperedges than the header's 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cap can be checked only once the header has given the node count, yet the message must
    // point back to the line that holds max_part_size.
    const auto parsed = parse_hmetis(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error()->message().find(c.message), std::string::npos) << parsed.error()->message();
  }
}

TEST(HostPartitionFile, ReadsOnePartPerLine) {
  // 4294967295 is the largest 32-bit value and passes in both directions: this format does not
  // limit part numbers to 64, which is left to evaluation. Empty text is an empty partition, not
  // an error, and the last newline may be missing.
  EXPECT_EQ(partition_text(std::vector<std::uint32_t>{3, 0, 4294967295u}), "3\n0\n4294967295\n");
  const struct {
    const char* text;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"3\n0\n4294967295\n", {3, 0, 4294967295u}},
      {"0\n63\n5", {0, 63, 5}},
      {"1\r\n2\r\n", {1, 2}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto partition = parse_partition(c.text);
    ASSERT_TRUE(partition) << c.text << ": " << partition.error()->to_string();
    EXPECT_EQ(*partition, c.expected) << c.text;
  }
}

TEST(HostPartitionFile, NamesTheFirstBadLine) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"0\nx\n", "line 2 "},       {"0\n\n1\n", "line 2 "}, {"-1\n", "line 1 "},
      {"4294967296\n", "line 1 "}, {"1 \n", "line 1 "},     {"0\n1\n2x\n", "line 3 "},
  };
  for (const auto& c : cases) {
    const auto partition = parse_partition(c.text);
    ASSERT_FALSE(partition) << c.text;
    EXPECT_NE(partition.error()->message().find(c.line), std::string::npos) << partition.error()->message();
  }
}

TEST(HostFiles, WriteReplacesWholeFilesAndFailuresNameThePath) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("kav_host_files_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "out.txt").string();
  // The first text is the longer one, so any part of it left behind by the second write would show
  // in the comparison.
  ASSERT_TRUE(write_file(path, "first version, longer\n"));
  ASSERT_TRUE(write_file(path, "second\n"));
  const auto contents = read_file(path);
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents, "second\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The parent folder "absent" is never created, so both writing and reading must fail, each with
  // the path in its message.
  const std::string missing = (folder / "absent" / "out.txt").string();
  const auto written = write_file(missing, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error()->message().find(missing), std::string::npos) << written.error()->message();
  const auto read = read_file(missing);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error()->message().find("cannot open " + missing), std::string::npos) << read.error()->message();
  std::filesystem::remove_all(folder);
}
