// The host's file formats.
//
// Partition file: one line per node in node order, holding the node's part number in decimal (the
// format external partitioners write for a k-way partition).
//
// Instance file (hMETIS): comment lines starting with '%' that name the instance (seed, number of
// parts, part-size cap, baseline metric), then the header line "<hyperedges> <nodes>", then one line
// per hyperedge listing its nodes, numbered from 1. There are no weights: every node and hyperedge
// weighs 1, so the part-size cap is a cap on each part's weight.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kav/error.hpp"
#include "seed.hpp"

namespace kav_host {

struct InstanceText {
  Seed seed{};
  std::uint32_t num_nodes = 0;
  std::uint32_t num_parts = 0;
  std::uint32_t max_part_size = 0;
  std::uint32_t baseline_connectivity_metric = 0;
  // Hyperedge i has the nodes hyperedge_nodes[hyperedge_offsets[i] .. hyperedge_offsets[i + 1]).
  std::span<const std::int32_t> hyperedge_offsets;
  std::span<const std::int32_t> hyperedge_nodes;
};

// The hMETIS text of an instance. Fails when the adjacency is inconsistent (offsets that fall or leave
// the node list, or a node number outside 0 to num_nodes - 1), which would make an unreadable file.
kav::Result<std::string> hmetis_text(const InstanceText& instance);

// An instance read back from the hMETIS text that hmetis_text wrote.
struct ParsedInstance {
  Seed seed{};
  std::uint32_t num_nodes = 0;
  std::uint32_t num_parts = 0;
  std::uint32_t max_part_size = 0;
  std::uint32_t baseline_connectivity_metric = 0;
  std::vector<std::int32_t> hyperedge_offsets;
  std::vector<std::int32_t> hyperedge_nodes;
};

// Reads hMETIS text with the comment lines that hmetis_text writes (the seed, the number of parts, the
// part-size cap and the baseline metric are not in the format itself). Fails naming the first line
// that does not fit: weights, node numbers outside 1 to the node count, too few or too many hyperedges.
kav::Result<ParsedInstance> parse_hmetis(const std::string& text);

std::string partition_text(std::span<const std::uint32_t> partition);
// Reads a partition file's text; fails naming the first line that is not a part number.
kav::Result<std::vector<std::uint32_t>> parse_partition(const std::string& text);

kav::Result<std::string> read_file(const std::string& path,
                                   std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// The identity of a file as the output side compares it: the same file (device and inode) holding the
// same bytes as far as its size and modification time tell.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// An output file, written so that a reader never sees half of it and nothing of the user's is lost.
// prepare() follows symbolic links at the path (a link stays a link; the file it names is written),
// refuses what is not a regular file, and creates a temporary file with a unique name in the target's
// folder: an output that cannot be written is found before the work that makes it. commit() renames
// the temporary file into place, under a lock on the folder, unless the target changed since prepare()
// (another run wrote it): then the target is left alone and the temporary file is kept and named in
// the error. A temporary file that was not committed or kept is removed with the object.
class OutputFile {
 public:
  static kav::Result<OutputFile> prepare(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // The temporary file, open for writing; a forked child may write through it.
  int fd() const noexcept { return fd_; }
  // The file that commit() replaces (the path with its symbolic links followed).
  const std::string& target() const noexcept { return target_; }
  const std::string& temporary() const noexcept { return temporary_; }
  // Whether commit() kept the temporary file, holding this run's output, beside a changed target.
  bool kept() const noexcept { return kept_; }
  // Whether `path` names the file that the output would replace.
  bool replaces(const std::string& path) const;

  // Appends to the temporary file.
  kav::Result<void> write(std::string_view contents) const;
  // `size` is what the temporary file must hold by now, which catches a writer that stopped early.
  kav::Result<void> commit(std::uint64_t size);

 private:
  OutputFile() = default;

  std::string path_;
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  int folder_fd_ = -1;
  std::optional<FileIdentity> before_;
  bool done_ = false;
  bool kept_ = false;
};

// write() and commit() of the whole contents.
kav::Result<void> write_whole(OutputFile& out, std::string_view contents);
// prepare(), write() and commit() in one step.
kav::Result<void> write_file(const std::string& path, std::string_view contents);

}  // namespace kav_host
