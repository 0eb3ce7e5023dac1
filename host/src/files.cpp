/*
 * Turns instances and partitions into text and back, and reads and replaces files on disk.
 * hmetis_text() and parse_hmetis() are counterparts: the first writes the instance's own values as
 * comment lines, and the second refuses a text that lacks them. Nodes are numbered from 1 in the
 * text and from 0 in memory. Output goes through OutputFile in three steps: prepare() finds most
 * obstacles before the work and creates a temporary file, write() fills it, and commit() renames
 * it over the target under a folder lock. An output that is never committed leaves the target
 * untouched.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "hypergraph/host_math.hpp"
#include "memory.hpp"

namespace kav_host {

namespace {

// The largest 64-bit value has 20 digits, so the 24-byte buffer is always enough and the error
// code of to_chars needs no check.
void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Reads errno, so it must be called before any other call that could change it, such as close().
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

kav::Result<std::string> hmetis_text(const InstanceText& instance) {
  const auto& offsets = instance.hyperedge_offsets;
  const auto& nodes = instance.hyperedge_nodes;
  // Without this check the subtraction below would wrap around for an empty vector.
  if (offsets.empty()) return kav::fail("instance has no hyperedge offsets");
  const std::size_t num_hyperedges = offsets.size() - 1;

  std::string out;
  // Only an estimate to save reallocations; the string grows if the numbers need more room.
  out.reserve(32 + nodes.size() * 8 + num_hyperedges);
  out += "% kav hypergraph instance\n% seed ";
  out += seed_hex(instance.seed);
  out += "\n% num_parts ";
  append_number(out, instance.num_parts);
  out += "\n% max_part_size ";
  append_number(out, instance.max_part_size);
  out += "\n% baseline_connectivity_metric ";
  append_number(out, instance.baseline_connectivity_metric);
  out += '\n';
  append_number(out, num_hyperedges);
  out += ' ';
  append_number(out, instance.num_nodes);
  out += '\n';

  // The end of the last hyperedge written. Each one must begin exactly there, so the first has to
  // begin at 0 and gaps and overlaps are refused. Offsets 0, 2, 3 pass with three pins; 0, 2, 1
  // fail at hyperedge 1 because its end lies before its begin.
  std::int64_t previous = 0;
  for (std::size_t e = 0; e < num_hyperedges; ++e) {
    const std::int64_t begin = offsets[e];
    const std::int64_t end = offsets[e + 1];
    if (begin != previous || end < begin || static_cast<std::uint64_t>(end) > nodes.size())
      return kav::fail("hyperedge " + std::to_string(e) + " has inconsistent offsets " + std::to_string(begin) + ".." +
                       std::to_string(end) + " (" + std::to_string(nodes.size()) + " pins)");
    for (std::int64_t k = begin; k < end; ++k) {
      const std::int32_t node = nodes[static_cast<std::size_t>(k)];
      if (node < 0 || static_cast<std::uint32_t>(node) >= instance.num_nodes)
        return kav::fail("hyperedge " + std::to_string(e) + " names node " + std::to_string(node) + " of " +
                         std::to_string(instance.num_nodes));
      if (k != begin) out += ' ';
      // Node 0 is written as 1; parse_hmetis() takes the 1 off again.
      append_number(out, static_cast<std::uint64_t>(node) + 1);
    }
    out += '\n';
    previous = end;
  }
  // The loop proves only that no hyperedge reaches past the pins. This catches pins left over
  // after the last one.
  if (static_cast<std::uint64_t>(previous) != nodes.size())
    return kav::fail("hyperedges cover " + std::to_string(previous) + " of " + std::to_string(nodes.size()) + " pins");
  return out;
}

namespace {

// The lines of a text, without their line feeds (and carriage returns), numbered from 1.
class Lines {
 public:
  explicit Lines(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The view points into the text given to the constructor, so that string must outlive it and
  // stay unchanged. "a\r\nb" gives "a" and then "b"; a final line feed does not produce an extra
  // empty line.
  bool next(std::string_view& line) {
    if (p_ >= end_) return false;
    const char* eol = static_cast<const char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    if (eol == nullptr) eol = end_;
    const char* last = eol;
    if (last > p_ && last[-1] == '\r') --last;
    line = std::string_view(p_, static_cast<std::size_t>(last - p_));
    // After a last line without a line feed this is one past end_, which is why next() and
    // bytes_left() compare by order and not for equality.
    p_ = eol + 1;
    ++number_;
    return true;
  }
  std::uint64_t number() const noexcept { return number_; }
  // Each line still to come takes at least one of these bytes.
  std::size_t bytes_left() const noexcept { return p_ < end_ ? static_cast<std::size_t>(end_ - p_) : 0; }

 private:
  const char* p_;
  const char* end_;
  std::uint64_t number_ = 0;
};

// Reads the unsigned numbers of a line separated by spaces or tabs; false on anything else.
bool read_numbers(std::string_view line, std::vector<std::uint64_t>& out) {
  out.clear();
  const char* p = line.data();
  const char* const end = p + line.size();
  while (true) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // A blank line succeeds with no numbers, which is how a hyperedge without pins is read.
    if (p == end) return true;
    std::uint64_t value = 0;
    const auto [stop, ec] = std::from_chars(p, end, value);
    // A number must end at a blank or at the end of the line: "3 7" gives 3 and 7, while "3,7",
    // "-1" and a value beyond 64 bits are refused.
    if (ec != std::errc() || (stop < end && *stop != ' ' && *stop != '\t')) return false;
    out.push_back(value);
    p = stop;
  }
}

std::optional<std::uint32_t> to_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number, so "64" is accepted but "64 " and "64x" are not.
  if (ec != std::errc() || stop != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The comment lines before the header, which name the instance as "% <key> <value>"; each count
// keeps the line it came from, for the messages about it.
struct Comments {
  struct Count {
    std::optional<std::uint32_t> value;
    std::uint64_t line = 0;
  };
  std::optional<Seed> seed;
  Count num_parts, max_part_size, baseline;
};

// Reads the comment lines and leaves `line` at the header; false when the text ends before one.
kav::Result<bool> read_comments(Lines& lines, std::string_view& line, Comments& comments) {
  while (lines.next(line)) {
    // The first line that does not start with a percent sign is taken as the header, even a blank
    // one, which the caller then rejects as a header.
    if (!line.starts_with("%")) return true;
    std::string_view rest = line.substr(1);
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    const auto space = rest.find(' ');
    // A comment of a single word has no value and is skipped, as are keys that are not known here.
    // The title line "% kav hypergraph instance" passes as the unknown key "kav".
    if (space == std::string_view::npos) continue;
    const std::string_view key = rest.substr(0, space), value = rest.substr(space + 1);
    const std::string at = "line " + std::to_string(lines.number()) + ": ";
    if (key == "seed") {
      comments.seed = parse_seed(value);
      if (!comments.seed) return kav::fail(at + "not a seed: " + std::string(value));
      continue;
    }
    Comments::Count* count = key == "num_parts"                      ? &comments.num_parts
                             : key == "max_part_size"                ? &comments.max_part_size
                             : key == "baseline_connectivity_metric" ? &comments.baseline
                                                                     : nullptr;
    if (count == nullptr) continue;
    // A key that appears twice keeps its last value and that value's line number.
    count->value = to_u32(value);
    count->line = lines.number();
    if (!count->value) return kav::fail(at + "not a count: " + std::string(value));
  }
  return false;
}

// The counts the challenge fixes rather than the file: 64 parts, and the part-size cap that the node
// count gives, as generation computes it.
kav::Result<void> check_fixed_counts(const Comments& comments, std::uint32_t num_nodes) {
  using namespace kav_challenges::hypergraph::detail;
  // The values are dereferenced below without a check, so the caller must have made sure that all
  // of them were given.
  const auto at = [](const Comments::Count& count) { return "line " + std::to_string(count.line) + ": "; };
  if (*comments.num_parts.value != kNumParts)
    return kav::fail(at(comments.num_parts) + "num_parts is " + std::to_string(*comments.num_parts.value) +
                     ", but every instance has " + std::to_string(kNumParts) + " parts");
  const std::uint32_t cap = max_part_size(num_nodes, kNumParts);
  if (*comments.max_part_size.value != cap)
    return kav::fail(at(comments.max_part_size) + "max_part_size is " + std::to_string(*comments.max_part_size.value) +
                     ", but an instance of " + std::to_string(num_nodes) + " nodes has a part-size cap of " +
                     std::to_string(cap));
  return {};
}

}  // namespace

kav::Result<ParsedInstance> parse_hmetis(const std::string& text) {
  ParsedInstance instance;
  Lines lines(text);
  std::string_view line;
  auto at_line = [&](const std::string& message) {
    return kav::fail("line " + std::to_string(lines.number()) + ": " + message);
  };

  Comments comments;
  auto header = read_comments(lines, line, comments);
  if (!header) return tl::unexpected(std::move(header.error()));
  // Tested before the missing header, so a text without these comments is reported as foreign even
  // when it has no header either.
  if (!comments.seed || !comments.num_parts.value || !comments.max_part_size.value || !comments.baseline.value)
    return kav::fail(
        "not an instance written by kav-host: the comment lines that give seed, num_parts, "
        "max_part_size and baseline_connectivity_metric are missing");
  if (!*header) return kav::fail("no header line (hyperedge count, node count)");

  std::vector<std::uint64_t> numbers;
  if (!read_numbers(line, numbers) || numbers.size() < 2 || numbers.size() > 3)
    return at_line("the header must be \"<hyperedges> <nodes>\"");
  // A third header number is accepted only if it is 0, which hMETIS uses for a hypergraph without
  // weights.
  if (numbers.size() == 3 && numbers[2] != 0)
    return at_line("weighted hypergraphs are not instances of this challenge");
  if (numbers[0] == 0) return at_line("an instance has at least one hyperedge");
  // The limit lies below 2^32, and the node count may not exceed the hyperedge count, so both
  // conversions to 32 bits further down lose nothing.
  if (numbers[0] > 4294966272u) return at_line("too many hyperedges: " + std::to_string(numbers[0]));
  // Evaluation covers the nodes with a grid sized by the hyperedges, as generation guarantees.
  if (numbers[1] > numbers[0])
    return at_line("more nodes (" + std::to_string(numbers[1]) + ") than hyperedges (" + std::to_string(numbers[0]) +
                   ")");
  const auto num_hyperedges = static_cast<std::uint32_t>(numbers[0]);
  instance.num_nodes = static_cast<std::uint32_t>(numbers[1]);
  if (auto fixed = check_fixed_counts(comments, instance.num_nodes); !fixed)
    return tl::unexpected(std::move(fixed.error()));
  instance.seed = *comments.seed;
  instance.num_parts = *comments.num_parts.value;
  instance.max_part_size = *comments.max_part_size.value;
  instance.baseline_connectivity_metric = *comments.baseline.value;

  // The header's count is only a claim until the hyperedges are read; what is left of the text bounds
  // how many there can be.
  instance.hyperedge_offsets.reserve(std::min<std::size_t>(num_hyperedges, lines.bytes_left()) + 1);
  // The offsets hold one entry more than the hyperedges read so far. For a header count of 2 the
  // loop starts at size 1 and stops at size 3.
  instance.hyperedge_offsets.push_back(0);
  while (instance.hyperedge_offsets.size() <= num_hyperedges) {
    if (!lines.next(line))
      return kav::fail("the file ends after " + std::to_string(instance.hyperedge_offsets.size() - 1) + " of " +
                       std::to_string(num_hyperedges) + " hyperedges");
    // Comments may stand between hyperedges, but a blank line is not skipped: it counts as an
    // empty hyperedge.
    if (line.starts_with("%")) continue;
    if (!read_numbers(line, numbers)) return at_line("not a list of node numbers");
    for (const std::uint64_t node : numbers) {
      if (node < 1 || node > instance.num_nodes)
        return at_line("node " + std::to_string(node) + " is not between 1 and " + std::to_string(instance.num_nodes));
      instance.hyperedge_nodes.push_back(static_cast<std::int32_t>(node - 1));
    }
    // Offsets are signed 32-bit numbers, so the pin total is checked before it is narrowed to one.
    if (instance.hyperedge_nodes.size() > 0x7fffffffu) return at_line("too many pins");
    instance.hyperedge_offsets.push_back(static_cast<std::int32_t>(instance.hyperedge_nodes.size()));
  }
  // After the last hyperedge only blank lines and comments may follow.
  while (lines.next(line))
    if (!line.empty() && !line.starts_with("%"))
      return at_line("more hyperedges than the header's " + std::to_string(num_hyperedges));
  // The device holds no empty buffers, and an instance without pins has nothing to partition.
  if (instance.hyperedge_nodes.empty())
    return kav::fail("the instance has no pins: all " + std::to_string(num_hyperedges) + " hyperedges are empty");
  return instance;
}

std::string partition_text(std::span<const std::uint32_t> partition) {
  std::string out;
  // Room for two digits and a line feed per entry; longer numbers just make the string grow.
  out.reserve(partition.size() * 3);
  for (const std::uint32_t part : partition) {
    append_number(out, part);
    out += '\n';
  }
  return out;
}

// Checks the form only: one unsigned 32-bit number per line with nothing around it. How many
// entries there are and how large they may be is not tested here. An empty text gives an empty
// partition, while a blank line is an error.
kav::Result<std::vector<std::uint32_t>> parse_partition(const std::string& text) {
  std::vector<std::uint32_t> partition;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint64_t line = 1;
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (eol == nullptr) eol = end;
    const char* last = eol;
    if (last > p && last[-1] == '\r') --last;
    std::uint32_t value = 0;
    const auto [stop, ec] = std::from_chars(p, last, value);
    if (p == last || ec != std::errc() || stop != last)
      return kav::fail("line " + std::to_string(line) + " of the partition is not a part number: \"" +
                       std::string(p, std::min<std::size_t>(static_cast<std::size_t>(last - p), 40)) + "\"");
    partition.push_back(value);
    p = eol + 1;
    ++line;
  }
  return partition;
}

kav::Result<std::string> read_file(const std::string& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kav::fail(system_error("cannot open", path));
  // Read to the end with read() itself, so that whatever stops it (a directory, an I/O error) is
  // reported as such instead of reading as an empty file.
  std::string contents;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // The message is made before close(), which could overwrite errno.
      const std::string message = system_error("cannot read", path);
      ::close(fd);
      return kav::fail(message);
    }
    // Written as a subtraction that cannot wrap, because contents never grows beyond max_bytes.
    // With a limit of 100 bytes and 60 held, a read of 40 is accepted and one of 41 is refused.
    if (static_cast<std::uint64_t>(got) > max_bytes - contents.size()) {
      ::close(fd);
      return kav::fail("cannot read " + path + ": it holds more than " + gigabytes(max_bytes) +
                       ", the most a file read may take on this machine (a quarter of its memory)");
    }
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

namespace {

// Device and inode tell which file it is; size and modification time show whether its contents
// have changed since. The time is joined into nanoseconds, so 2 s and 5 ns become 2000000005.
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The file a path names once its symbolic links are followed, as a path that is not a link; it may not
// exist yet (a link to a file still to be made).
kav::Result<std::filesystem::path> follow_links(const std::string& path) {
  std::filesystem::path at = path;
  // The bound on the hops ends a circle of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that lstat cannot examine is returned as it is, which lets a missing target through;
    // prepare() looks at it again and reports any other error.
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(at, ec);
    if (ec) return kav::fail("cannot read the link " + at.string() + ": " + ec.message());
    // A relative link is resolved from the folder that holds the link: /a/x pointing to b gives
    // /a/b.
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  return kav::fail(path + ": too many levels of symbolic links");
}

mode_t process_umask() {
  // The host is single-threaded while it prepares its outputs, so reading the mask by setting it is safe.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

kav::Result<OutputFile> OutputFile::prepare(const std::string& path) {
  auto target = follow_links(path);
  if (!target) return tl::unexpected(std::move(target.error()));
  OutputFile out;
  out.path_ = path;
  out.target_ = target->string();
  const std::string named = out.target_ == path ? path : path + " (the link names " + out.target_ + ")";
  // mkostemp creates its file for the owner alone, so the mode is worked out here and set later.
  // For a new file it is what a plain creation would give: a mask of 022 makes 0644. An existing
  // file passes on its own permission bits instead.
  mode_t mode = 0666 & ~process_umask();
  struct stat st;
  if (stat(out.target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kav::fail("cannot write " + named + ": it is a folder");
    if (!S_ISREG(st.st_mode))
      return kav::fail("cannot write " + named + ": it is " + kind_of(st.st_mode) + ", and only a regular file " +
                       "is replaced");
    out.before_ = identity_of(st);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    // A missing target is fine. before_ then stays empty, which commit() reads as "there was no
    // file".
    return kav::fail(system_error("cannot write", named));
  }
  // The folder is opened now, for the lock that commit() takes on it: one that cannot be is found
  // before the work as well.
  const std::filesystem::path folder = target->parent_path().empty() ? "." : target->parent_path();
  out.folder_fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.folder_fd_ < 0) return kav::fail(system_error("cannot create a temporary file beside", named));
  // The temporary name keeps as much of the target's as fits a file name of NAME_MAX bytes, so any
  // name that can be written can be written through it.
  const std::string suffix = ".XXXXXX";
  // The leading dot and the suffix take 8 bytes. With a NAME_MAX of 255 the stem keeps up to 247,
  // and the full name is at most 255 long.
  const std::string stem = target->filename().string().substr(0, NAME_MAX - 1 - suffix.size());
  std::string temporary = (folder / ("." + stem + suffix)).string();
  // mkostemp replaces the X characters inside the string, so the string must be writable and holds
  // the real name only afterwards.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return kav::fail(system_error("cannot create a temporary file beside", named));
  // Recorded before fchmod, so that the destructor closes and removes the file if that step fails.
  out.fd_ = fd;
  out.temporary_ = std::move(temporary);
  if (fchmod(fd, mode) != 0) return kav::fail(system_error("cannot set the mode of", out.temporary_));
  return out;
}

// The source is left with no descriptors and marked as done, so its destructor neither closes nor
// deletes what now belongs to the new object.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      before_(other.before_),
      done_(std::exchange(other.done_, true)),
      kept_(other.kept_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  // done_ is set once the file has been renamed or deliberately kept. In the other cases the
  // temporary file is removed here.
  if (!done_ && !temporary_.empty()) unlink(temporary_.c_str());
  if (folder_fd_ >= 0) close(folder_fd_);
}

// Compares only device and inode, so another spelling of the path, a symbolic link or a hard link
// to the same file also counts. If the target did not exist at prepare(), the answer is false.
bool OutputFile::replaces(const std::string& path) const {
  struct stat st;
  if (!before_ || stat(path.c_str(), &st) != 0) return false;
  const FileIdentity other = identity_of(st);
  return other.device == before_->device && other.inode == before_->inode;
}

kav::Result<void> OutputFile::write(std::string_view contents) const {
  const char* data = contents.data();
  std::size_t size = contents.size();
  // write() may take only part of the data, so the loop goes on from where it stopped. A signal
  // that interrupts it before any byte is written causes a retry.
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kav::fail(system_error("cannot write", temporary_));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

kav::Result<void> OutputFile::commit(std::uint64_t size) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return kav::fail(system_error("cannot read the size of", temporary_));
  // Compares the file's real length with what the caller meant to write, so a partial output never
  // replaces the target.
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return kav::fail(temporary_ + " holds " + std::to_string(st.st_size) + " of the " + std::to_string(size) +
                     " bytes of " + path_);
  // The data is forced to storage before the rename; otherwise a crash could leave the target's
  // name on a file with missing contents.
  if (fdatasync(fd_) != 0) return kav::fail(system_error("cannot write", temporary_));
  // Runs that write the same target take turns between checking it and renaming over it.
  int locked;
  // The lock is advisory: it holds back only processes that also lock this folder. A signal during
  // the wait starts it again.
  while ((locked = flock(folder_fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) return kav::fail(system_error("cannot lock the folder of", temporary_));
  std::optional<FileIdentity> now;
  if (stat(target_.c_str(), &st) == 0) now = identity_of(st);
  std::string message;
  // A target that appeared or changed since prepare() is left alone. One that has vanished since
  // then is no conflict, and the rename goes ahead.
  if (now && now != before_) {
    // Marked as done so that the destructor keeps the temporary file, now the only copy of this
    // run's output.
    done_ = kept_ = true;
    message = path_ + " was changed by another writer while this run made its output, so it is left as it is; " +
              "this run's output is in " + temporary_;
  } else if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    // done_ stays false, so the destructor deletes the temporary file. The message is made here
    // because the unlock below could change errno.
    message = system_error("cannot rename " + temporary_ + " to", target_);
  } else {
    done_ = true;
  }
  // Reached by all three outcomes, so the lock is given up before the result is returned.
  flock(folder_fd_, LOCK_UN);
  if (!message.empty()) return kav::fail(message);
  return {};
}

kav::Result<void> write_whole(OutputFile& out, std::string_view contents) {
  // After a failed write commit() is not called, and the target keeps its old contents.
  if (auto written = out.write(contents); !written) return written;
  return out.commit(contents.size());
}

kav::Result<void> write_file(const std::string& path, std::string_view contents) {
  // `out` lives until the end of this function, so a failed write or rename has its temporary file
  // cleaned up on return.
  auto out = OutputFile::prepare(path);
  if (!out) return tl::unexpected(std::move(out.error()));
  return write_whole(*out, contents);
}

}  // namespace kav_host
