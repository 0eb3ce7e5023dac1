#include "files.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kav_host {

namespace {

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

kav::Result<std::string> hmetis_text(const InstanceText& instance) {
  const auto& offsets = instance.hyperedge_offsets;
  const auto& nodes = instance.hyperedge_nodes;
  if (offsets.empty()) return kav::fail("instance has no hyperedge offsets");
  const std::size_t num_hyperedges = offsets.size() - 1;

  std::string out;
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

  std::int64_t previous = 0;
  for (std::size_t e = 0; e < num_hyperedges; ++e) {
    const std::int64_t begin = offsets[e];
    const std::int64_t end = offsets[e + 1];
    if (begin != previous || end < begin || static_cast<std::uint64_t>(end) > nodes.size())
      return kav::fail("hyperedge " + std::to_string(e) + " has inconsistent offsets " + std::to_string(begin) +
                       ".." + std::to_string(end) + " (" + std::to_string(nodes.size()) + " pins)");
    for (std::int64_t k = begin; k < end; ++k) {
      const std::int32_t node = nodes[static_cast<std::size_t>(k)];
      if (node < 0 || static_cast<std::uint32_t>(node) >= instance.num_nodes)
        return kav::fail("hyperedge " + std::to_string(e) + " names node " + std::to_string(node) + " of " +
                         std::to_string(instance.num_nodes));
      if (k != begin) out += ' ';
      append_number(out, static_cast<std::uint64_t>(node) + 1);
    }
    out += '\n';
    previous = end;
  }
  if (static_cast<std::uint64_t>(previous) != nodes.size())
    return kav::fail("hyperedges cover " + std::to_string(previous) + " of " + std::to_string(nodes.size()) + " pins");
  return out;
}

std::string partition_text(std::span<const std::uint32_t> partition) {
  std::string out;
  out.reserve(partition.size() * 3);
  for (const std::uint32_t part : partition) {
    append_number(out, part);
    out += '\n';
  }
  return out;
}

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

kav::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kav::fail(system_error("cannot open", path));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return kav::fail(system_error("cannot read", path));
  return std::move(buffer).str();
}

kav::Result<void> write_file(const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return kav::fail(system_error("cannot create", temporary));
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  const int saved_errno = errno;
  if (std::fclose(file) != 0 || !written) {
    errno = written ? errno : saved_errno;
    const std::string message = system_error("cannot write", temporary);
    std::remove(temporary.c_str());
    return kav::fail(message);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string message = system_error("cannot rename " + temporary + " to", path);
    std::remove(temporary.c_str());
    return kav::fail(message);
  }
  return {};
}

}  // namespace kav_host
