// The host's output side: output files written through a temporary file, what they refuse, and runs
// that write the same file at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using kav_host::OutputFile;

// A fresh folder per use, removed afterwards.
class Folder {
 public:
  explicit Folder(const std::string& name)
      : path_(fs::temp_directory_path() / ("kav_host_output_" + std::to_string(getpid()) + "_" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& contents, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path) << contents;
  fs::permissions(path, mode);
}

std::string mode_text(fs::perms p) {
  std::ostringstream s;
  s << std::oct << static_cast<unsigned>(p & fs::perms::mask);
  return s.str();
}

// Every entry of a folder, by relative path: a link's text, a FIFO, a folder, or a file's mode and bytes.
void list_into(const fs::path& folder, const fs::path& under, std::map<std::string, std::string>& entries) {
  for (const auto& entry : fs::directory_iterator(folder / under)) {
    const fs::path name = under / entry.path().filename();
    const auto status = fs::symlink_status(entry.path());
    if (fs::is_symlink(status)) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_fifo(status)) {
      entries[name] = "fifo";
    } else if (fs::is_directory(status)) {
      entries[name] = "folder";
      list_into(folder, name, entries);
    } else {
      entries[name] = "file " + mode_text(status.permissions()) + ": " + slurp(entry.path().string());
    }
  }
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  list_into(folder, "", entries);
  return entries;
}

std::string default_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return mode_text(fs::perms(0666 & ~mask));
}

TEST(HostOutputFile, WritesWhatLinksNameAndReplacesNothingButARegularFile) {
  const struct {
    const char* what;
    std::function<void(const Folder&)> setup;
    const char* path;
    // The file written (relative to the folder), or empty when the write is refused with `message`.
    std::string written;
    std::string message;
  } cases[] = {
      {"a new file", [](const Folder&) {}, "out", "out", ""},
      {"an existing file keeps its mode", [](const Folder& f) { put(f / "out", "old, longer\n", fs::perms(0640)); },
       "out", "out", ""},
      {"a link planted at the name a fixed temporary file would have",
       [](const Folder& f) {
         put(f / "victim", "victim\n");
         fs::create_symlink("victim", f / "out.tmp");
       },
       "out", "out", ""},
      {"a chain of links into a subfolder",
       [](const Folder& f) {
         fs::create_directory(f / "sub");
         put(f / "sub/real", "old\n", fs::perms(0600));
         fs::create_symlink("hop", f / "out");
         fs::create_symlink("sub/real", f / "hop");
       },
       "out", "sub/real", ""},
      {"a link to a file still to be made",
       [](const Folder& f) {
         fs::create_directory(f / "sub");
         fs::create_symlink(f / "sub/new", f / "out");
       },
       "out", "sub/new", ""},
      {"a link to a character device", [](const Folder& f) { fs::create_symlink("/dev/null", f / "out"); }, "out", "",
       "it is a character device"},
      {"a FIFO", [](const Folder& f) { ASSERT_EQ(mkfifo((f / "out").c_str(), 0644), 0); }, "out", "", "it is a FIFO"},
      {"a folder", [](const Folder& f) { fs::create_directory(f / "out"); }, "out", "", "it is a folder"},
      {"a link loop", [](const Folder& f) { fs::create_symlink("out", f / "out"); }, "out", "",
       "too many levels of symbolic links"},
      {"a folder that does not exist", [](const Folder& f) { fs::remove_all(f.path()); }, "out", "",
       "cannot create a temporary file beside"},
      {"a path through a file", [](const Folder& f) { put(f / "plain", "plain\n"); }, "plain/out", "",
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Folder folder("cases");
    c.setup(folder);
    const std::string path = folder / c.path;
    auto expected = fs::exists(folder.path()) ? snapshot(folder.path()) : std::map<std::string, std::string>();
    const auto written = kav_host::write_file(path, "0\n1\n");
    if (c.written.empty()) {
      ASSERT_FALSE(written);
      EXPECT_NE(written.error()->message().find(c.message), std::string::npos) << written.error()->message();
      EXPECT_NE(written.error()->message().find(path), std::string::npos) << written.error()->message();
    } else {
      ASSERT_TRUE(written) << written.error()->to_string();
      auto& entry = expected[c.written];
      const std::string mode = entry.empty() ? default_mode() : entry.substr(5, entry.find(':') - 5);
      entry = "file " + mode + ": 0\n1\n";
    }
    if (fs::exists(folder.path())) EXPECT_EQ(snapshot(folder.path()), expected);
  }
}

TEST(HostOutputFile, ATargetChangedSincePreparedIsLeftAloneAndTheOutputKept) {
  const struct {
    const char* what;
    bool exists_before;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"another run renamed its output in", false,
       [](const std::string& p) { ASSERT_TRUE(kav_host::write_file(p, "b")); }},
      {"another run replaced the file", true, [](const std::string& p) { ASSERT_TRUE(kav_host::write_file(p, "b")); }},
      {"the file was edited in place", true, [](const std::string& p) { std::ofstream(p, std::ios::app) << "b"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Folder folder("changed");
    const std::string path = folder / "out";
    if (c.exists_before) put(path, "old");
    auto out = OutputFile::prepare(path);
    ASSERT_TRUE(out) << out.error()->to_string();
    c.change(path);
    const auto after_change = snapshot(folder.path());
    const auto committed = kav_host::write_whole(*out, "mine");
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error()->message().find("this run's output is in " + out->temporary()), std::string::npos)
        << committed.error()->message();
    auto expected = after_change;
    expected[fs::path(out->temporary()).filename().string()] =
        "file " + (c.exists_before ? "644" : default_mode()) + ": mine";
    EXPECT_EQ(snapshot(folder.path()), expected);
  }
}

TEST(HostOutputFile, AnOutputNotWrittenWholeOrNotCommittedLeavesNothing) {
  const Folder folder("uncommitted");
  const std::string path = folder / "out";
  put(path, "old");
  const auto before = snapshot(folder.path());
  {
    auto out = OutputFile::prepare(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("ab"));
    const auto committed = out->commit(3);
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error()->message().find("holds 2 of the 3 bytes of " + path), std::string::npos)
        << committed.error()->message();
  }
  {
    auto out = OutputFile::prepare(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("abc"));
  }
  EXPECT_EQ(snapshot(folder.path()), before);
}

TEST(HostOutputFile, ReplacesTellsTheSameFileByDeviceAndInode) {
  const Folder folder("same");
  put(folder / "instance", "x");
  fs::create_hard_link(folder / "instance", folder / "hard");
  fs::create_symlink("instance", folder / "soft");
  put(folder / "other", "x");
  const struct {
    std::string output;
    std::string input;
    bool same;
  } cases[] = {
      {folder / "instance", folder / "instance", true}, {folder / "hard", folder / "instance", true},
      {folder / "soft", folder / "instance", true},     {folder / "instance", folder / "soft", true},
      {folder / "other", folder / "instance", false},   {folder / "absent", folder / "instance", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " against " + c.input);
    auto out = OutputFile::prepare(c.output);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->replaces(c.input), c.same);
  }
}

}  // namespace
