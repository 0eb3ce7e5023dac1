// The host's output side: output files written through a temporary file, what they refuse, and runs
// that write the same file at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using kav_host::OutputFile;
using nlohmann::json;

// A fresh folder per use, removed afterwards.
class Folder {
 public:
  // The process id keeps test processes that run at once apart, and the name does the same for
  // folders alive together in one process. Whatever an earlier process with the same id left there
  // is cleared first, so that snapshots start from an empty folder.
  explicit Folder(const std::string& name)
      : path_(fs::temp_directory_path() / ("kav_host_output_" + std::to_string(getpid()) + "_" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  // Binds tighter than +, so a message can be built as "text " + folder / "name" without
  // parentheses.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty, so a host's log can be polled before the host has
// created it.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set after the file is made, so it is exact whatever the umask. The stream is a
// temporary that closes at the end of its statement, so the contents are written by then.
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
  // An empty `under` lists the folder itself; each recursion passes the relative path reached so
  // far, which gives keys such as sub/real.
  for (const auto& entry : fs::directory_iterator(folder / under)) {
    const fs::path name = under / entry.path().filename();
    // Does not follow links, so a dangling link or a link loop is recorded by its text. A FIFO has
    // to be told apart before the last branch, because opening one to read it would block until a
    // writer came.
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

// Comparing two of these shows any file added, removed, rewritten or given another mode, which
// includes a temporary file left behind.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  list_into(folder, "", entries);
  return entries;
}

std::string default_mode() {
  // The umask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // result is 0666 & ~022, or "644".
  const mode_t mask = umask(0);
  umask(mask);
  return mode_text(fs::perms(0666 & ~mask));
}

// Each case prepares a folder, writes the same two lines to one path and compares the whole folder
// with what it held before, changed in at most the one entry the case names.
TEST(HostOutputFile, WritesWhatLinksNameAndReplacesNothingButARegularFile) {
  // Nothing can be added to a name of this length, so a temporary name made by extending the
  // target's would fail here. The string has to outlive the table, which keeps only a pointer to
  // its characters.
  const std::string longest(NAME_MAX, 'n');
  const struct {
    const char* what;
    std::function<void(const Folder&)> setup;
    const char* path;
    // The file written (relative to the folder), or empty when the write is refused with `message`.
    std::string written;
    std::string message;
  } cases[] = {
      {"a new file", [](const Folder&) {}, "out", "out", ""},
      {"a name as long as a file name may be", [](const Folder&) {}, longest.c_str(), longest, ""},
      {"an existing file keeps its mode", [](const Folder& f) { put(f / "out", "old, longer\n", fs::perms(0640)); },
       "out", "out", ""},
      {"a link planted at the name a fixed temporary file would have",
       [](const Folder& f) {
         // The folder comparison requires both the victim's text and the planted link to come
         // through unchanged.
         put(f / "victim", "victim\n");
         fs::create_symlink("victim", f / "out.tmp");
       },
       "out", "out", ""},
      {"a chain of links into a subfolder",
       [](const Folder& f) {
         // The chain runs from out through hop to sub/real. The write must land in the last one
         // with its mode 600 kept, and both links must still be links.
         fs::create_directory(f / "sub");
         put(f / "sub/real", "old\n", fs::perms(0600));
         fs::create_symlink("hop", f / "out");
         fs::create_symlink("sub/real", f / "hop");
       },
       "out", "sub/real", ""},
      {"a link to a file still to be made",
       [](const Folder& f) {
         fs::create_directory(f / "sub");
         // The link's target does not exist yet, so the file must appear in the subfolder with the
         // default mode rather than take the place of the link.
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
    // One setup removes the folder itself, and listing a missing folder would throw.
    auto expected = fs::exists(folder.path()) ? snapshot(folder.path()) : std::map<std::string, std::string>();
    const auto written = kav_host::write_file(path, "0\n1\n");
    if (c.written.empty()) {
      ASSERT_FALSE(written);
      EXPECT_NE(written.error()->message().find(c.message), std::string::npos) << written.error()->message();
      // The error has to name the path as the caller gave it, whatever the links on it lead to.
      EXPECT_NE(written.error()->message().find(path), std::string::npos) << written.error()->message();
    } else {
      ASSERT_TRUE(written) << written.error()->to_string();
      // Adds an empty entry when the target did not exist, which the next line takes as the sign
      // of a new file.
      auto& entry = expected[c.written];
      // An old entry such as "file 640: old" has its mode from index 5 up to the colon at 8,
      // giving "640". A new file gets the mode the umask leaves.
      const std::string mode = entry.empty() ? default_mode() : entry.substr(5, entry.find(':') - 5);
      entry = "file " + mode + ": 0\n1\n";
    }
    if (fs::exists(folder.path())) EXPECT_EQ(snapshot(folder.path()), expected);
  }
}

// Each case changes the target between prepare and the commit inside write_whole. The commit must
// then fail, leave the other writer's result in place and keep this run's bytes in the temporary
// file that the error names.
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
    // Taken after the change, so that the other writer's result is part of what must survive the
    // refused commit.
    const auto after_change = snapshot(folder.path());
    const auto committed = kav_host::write_whole(*out, "mine");
    ASSERT_FALSE(committed);
    EXPECT_TRUE(out->kept());
    EXPECT_NE(committed.error()->message().find("this run's output is in " + out->temporary()), std::string::npos)
        << committed.error()->message();
    auto expected = after_change;
    // The kept file has the mode the target would have had: 644 from put when there was a file to
    // replace, otherwise the default mode.
    expected[fs::path(out->temporary()).filename().string()] =
        "file " + (c.exists_before ? "644" : default_mode()) + ": mine";
    EXPECT_EQ(snapshot(folder.path()), expected);
  }
}

// Here the target is untouched and the output itself is at fault, so unlike after a changed target
// nothing is kept. Both blocks end before the last snapshot, so that the destructors have run by
// then.
TEST(HostOutputFile, AnOutputNotWrittenWholeOrNotCommittedLeavesNothing) {
  const Folder folder("uncommitted");
  const std::string path = folder / "out";
  put(path, "old");
  const auto before = snapshot(folder.path());
  {
    auto out = OutputFile::prepare(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("ab"));
    // The argument is the size the output should have. Only 2 bytes were written, so a commit of 3
    // must refuse instead of putting a cut-off file in place.
    const auto committed = out->commit(3);
    ASSERT_FALSE(committed);
    EXPECT_FALSE(out->kept());
    EXPECT_NE(committed.error()->message().find("holds 2 of the 3 bytes of " + path), std::string::npos)
        << committed.error()->message();
  }
  {
    // Complete but never committed: going out of scope must discard it and leave the old file as
    // it was.
    auto out = OutputFile::prepare(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("abc"));
  }
  EXPECT_EQ(snapshot(folder.path()), before);
}

// A hard link and a symbolic link both count as the same file, in either direction. A file with
// equal contents does not, nor does an output that does not exist yet.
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
    // Nothing is committed, so the links and files stay as they were made for the next case.
    auto out = OutputFile::prepare(c.output);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->replaces(c.input), c.same);
  }
}

// ---- kav-host, started directly (so that a signal reaches it alone) ----

using Clock = std::chrono::steady_clock;

// A kav-host process with the simulated driver on the library search path and the assignments `env`;
// its standard error goes to a file, its standard output to `out_fd` (a file of its own when that is -1).
class Host {
 public:
  // Forks and executes the binary without a shell between, so pid() is kav-host itself and its
  // wait status shows a death by signal. The arguments are taken by value because execv and putenv
  // want pointers to writable characters.
  Host(const Folder& folder, const std::string& name, std::vector<std::string> args, int out_fd = -1,
       std::vector<std::string> env = {})
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    std::vector<char*> argv;
    // Must come before the pointers are collected, since inserting moves the strings and would
    // leave earlier pointers dangling.
    args.insert(args.begin(), KAV_HOST_BINARY);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // With a descriptor passed in, no .out file is made and out() has nothing of this run to
      // read. Truncating lets a later host reuse the name without seeing old output.
      const int out = out_fd >= 0 ? out_fd : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      // The child leaves by _exit so that it does not run the test process's exit handlers or
      // flush its copied buffers. 126 stands for failed redirection and 127 for a failed exec.
      if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) _exit(126);
      setenv("LD_LIBRARY_PATH", KAV_SIM_LIBDIR, 1);
      // putenv keeps the pointer instead of copying, which holds here because `env` lives until
      // execv replaces the process.
      for (auto& assignment : env) putenv(assignment.data());
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  Host(const Host&) = delete;
  // A negative status_ means the process has not been reaped yet. Killing and reaping it stops it
  // from writing into the folder, so a Folder has to be declared before the hosts that use it in
  // order to be destroyed after them.
  ~Host() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // Empty or cut-off output gives a discarded value instead of an exception, so a check such as
  // is_object() simply fails.
  json out_json() const { return json::parse(out(), nullptr, false); }

  // Waits at most `seconds` for the process to end; its wait status, or -1 (and it is killed).
  int wait(double seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // Once the process is reaped its status is kept, so later calls return it without waiting on
    // an id that may belong to another process by then.
    while (status_ < 0) {
      const pid_t done = waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) break;
      status_ = -1;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "kav-host did not end within " << seconds << " s\n" << err();
        // The kill is left to the destructor, which still finds status_ negative.
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  // The exit status, or -1 when the process did not exit by itself.
  int exit_status(double seconds = 60) {
    const int status = wait(seconds);
    // A process ended by a signal gives -1 here, so comparing with an expected exit status also
    // rules out a crash.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string described() const {
    return "status " + std::to_string(status_) + "\nstdout:\n" + out() + "\nstderr:\n" + err();
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> solve_args(const std::string& hyperedges, std::vector<std::string> extra) {
  // Callers drop --json by erasing index 1 and -q by erasing index 2, so the order of the first
  // three words matters.
  std::vector<std::string> args = {
      "solve", "--json", "-q", "--seed", "5", "--hyperedges", hyperedges, "--plugin", KAV_HOST_TEST_PLUGIN};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The lines of a partition file, or -1 when it cannot be read as one.
long partition_lines(const std::string& path) {
  const auto parts = kav_host::parse_partition(slurp(path));
  // A missing file reads as empty text, so the file type is checked as well as the parse.
  return fs::is_regular_file(path) && parts ? static_cast<long>(parts->size()) : -1;
}

// Whether a process has ended (or is a zombie that nobody reaped yet), waiting at most `seconds`.
bool ends_within(pid_t pid, double seconds) {
  // The process watched is a child of the host, not of this test, so waitpid cannot be used on it
  // and its state is read from /proc.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // state letter is found two places after the last one: in "12 (a) b) Z 1" that is Z.
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits at most 30 s for `text` on a host's standard error.
bool announces(const Host& host, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!contains(host.err(), text) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reads the log once more, so that text which arrived during the last sleep still counts.
  return contains(host.err(), text);
}

// What a folder holds besides the logs of the hosts named "host".
std::map<std::string, std::string> besides_logs(const Folder& folder) {
  // Other host names keep their logs in the result, so a test that compares whole folders has to
  // call its host "host".
  auto entries = snapshot(folder.path());
  entries.erase("host.out");
  entries.erase("host.err");
  return entries;
}

// The host is signalled while its child is inside the plug-in. It must die of that same signal,
// take the child with it and leave no partition.
TEST(HostSolveChild, EndsWithTheHostAndNothingIsWrittenAfterASignal) {
  const struct {
    int signal;
    // A host killed outright cannot remove its temporary file; the others leave nothing.
    bool cleans_up;
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    const Folder folder("signal");
    const std::string partition = folder / "solved.part";
    // Not quiet: the solve child announces that it is solving just before it calls the plug-in.
    auto args = solve_args("2000", {"--partition", partition, "--hyperparameters", R"({"delay_ms":20000})"});
    // Removes -q, without which the announcement waited for below would not be printed.
    args.erase(args.begin() + 2);
    Host host(folder, "host", args);
    ASSERT_TRUE(announces(host, "solving...")) << host.err();
    // The kernel lists a thread's children here by process id, and the main thread's id equals the
    // process id. The first entry is taken as the solve child.
    std::ifstream children("/proc/" + std::to_string(host.pid()) + "/task/" + std::to_string(host.pid()) + "/children");
    pid_t child = 0;
    ASSERT_TRUE(children >> child);

    ASSERT_EQ(kill(host.pid(), c.signal), 0);
    const int status = host.wait(20);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << host.described();
    const bool child_ended = ends_within(child, 5);
    EXPECT_TRUE(child_ended);
    // Keeps a child that outlived its host from running on after the test has failed.
    if (!child_ended) kill(child, SIGKILL);
    EXPECT_FALSE(fs::exists(partition));
    if (c.cleans_up) {
      EXPECT_TRUE(contains(host.err(), "stopped by signal " + std::to_string(c.signal))) << host.err();
      EXPECT_EQ(host.out_json()["signal"], c.signal) << host.out();
      EXPECT_EQ(besides_logs(folder), (std::map<std::string, std::string>()));
    }
  }
}

TEST(HostGenerate, AStoppedGenerationEndsAtOnceAndLeavesNoFile) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const Folder folder("generate_signal");
    // Large enough that generation is still running when the signal comes.
    Host host(folder, "host", {"generate", "--hyperedges", "100000", "--hmetis", folder / "instance.hgr"});
    ASSERT_TRUE(announces(host, "generating an instance")) << host.err();
    ASSERT_EQ(kill(host.pid(), signal), 0);
    const int status = host.wait(20);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << host.described();
    // Neither the instance nor its temporary file may remain; only the host's logs are left out of
    // the comparison.
    EXPECT_EQ(besides_logs(folder), (std::map<std::string, std::string>()));
  }
}

// An instance file of 2000 hyperedges, made once for the tests that read one.
const std::string& instance_file() {
  // Statics are made in this order on the first call: the folder, the path in it, then the run
  // that fills it. The folder lasts until the test process exits.
  static const Folder folder("instance");
  static const std::string path = folder / "instance.hgr";
  static const bool made = [] {
    Host host(folder, "generate", {"generate", "-q", "--seed", "5", "--hyperedges", "2000", "--hmetis", path});
    return host.exit_status() == 0;
  }();
  // Checked on every call, so each test that needs the instance reports a failed setup and not
  // only the first one.
  EXPECT_TRUE(made);
  return path;
}

// Covers targets of the wrong kind and targets that are a file already in use: the instance under
// any of its names, and the file that receives standard output.
TEST(HostSolveOutput, AnOutputThatCannotBeWrittenIsRefusedBeforeAnyWork) {
  const Folder folder("refused");
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", folder / "null");
  fs::create_directory(folder / "folder");
  const std::string instance = instance_file();
  // A hard link works only within one file system, which holds because both folders are made in
  // the same temporary directory.
  fs::create_hard_link(instance, folder / "hard.hgr");
  fs::create_symlink(instance, folder / "soft.hgr");
  const std::string instance_text = slurp(instance);
  const struct {
    std::string partition;
    std::string message;
  } cases[] = {
      {folder / "absent/x.part", "cannot create a temporary file beside " + folder / "absent/x.part"},
      {folder / "fifo", "it is a FIFO"},
      {folder / "null", "it is a character device"},
      {folder / "folder", "it is a folder"},
      {instance, "names the instance file " + instance},
      {folder / "hard.hgr", "names the instance file " + instance},
      {folder / "soft.hgr", "names the instance file " + instance},
      // The file the host's standard output goes to (Host sends it to host.out).
      {folder / "host.out", "is the file that standard output goes to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partition);
    const auto before = besides_logs(folder);
    // Runs without -q, so that the missing progress lines below mean that no work began.
    Host host(
        folder, "host",
        {"solve", "--json", "--instance", instance, "--plugin", KAV_HOST_TEST_PLUGIN, "--partition", c.partition});
    EXPECT_EQ(host.exit_status(), 1) << host.described();
    EXPECT_TRUE(contains(host.err(), "kav-host: error: ")) << host.err();
    EXPECT_TRUE(contains(host.err(), c.message)) << host.err();
    // Nothing ran: no progress, and no instance in the report.
    EXPECT_FALSE(contains(host.err(), "uploading")) << host.err();
    EXPECT_FALSE(host.out_json().contains("num_nodes")) << host.out();
    EXPECT_EQ(besides_logs(folder), before);
    // The instance lies in another folder, outside the snapshot, so it is compared on its own.
    EXPECT_TRUE(slurp(instance) == instance_text) << "the instance file changed";
  }
}

// Takes a solve through four bad endings, with exit statuses 3, 1, 1 and 87. In each the old
// partition must keep its text and mode.
TEST(HostSolveOutput, AFailedOrInvalidSolveLeavesAnExistingFileAlone) {
  const struct {
    std::vector<std::string> extra;
    int status;
    // Exit 87 ends the process in the middle of its work, leaving what it held unreleased.
    std::vector<std::string> env;
  } cases[] = {
      {{"--hyperparameters", R"({"mode":"one_part"})"}, 3, {}},
      {{"--hyperparameters", R"({"mode":"error"})"}, 1, {}},
      {{"--hyperparameters", R"({"mode":"exit_zero"})"}, 1, {}},
      {{"--fuel", "100"}, 87, {"ASAN_OPTIONS=detect_leaks=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.back());
    const Folder folder("kept");
    const std::string partition = folder / "solved.part";
    put(partition, "keep\n");
    auto extra = c.extra;
    extra.insert(extra.end(), {"--partition", partition});
    Host host(folder, "host", solve_args("2000", extra), -1, c.env);
    EXPECT_EQ(host.exit_status(), c.status) << host.described();
    // The file must be the only entry, so a temporary file left beside it fails the test too.
    EXPECT_EQ(besides_logs(folder), (std::map<std::string, std::string>{{"solved.part", "file 644: keep\n"}}));
  }
}

TEST(HostSolveOutput, RunsThatWriteOneFileAtOnceEachReportOnlyWhereTheirPartitionIs) {
  // The first run saves first and reports last; the second saves in between. Whatever the order in
  // which they really finish, every run's report must name a file holding its own partition.
  const Folder folder("race");
  const std::string partition = folder / "solved.part";
  Host first(folder, "first",
             solve_args("2000", {"--partition", partition, "--hyperparameters", R"({"linger_ms":2000})"}));
  Host second(folder, "second",
              solve_args("2300", {"--partition", partition, "--hyperparameters", R"({"delay_ms":500})"}));
  // Both runs must have ended before any file is read, so that a partition overwritten late is
  // noticed.
  first.wait();
  second.wait();
  int succeeded = 0;
  std::vector<long> nodes;
  for (Host* run : {&first, &second}) {
    SCOPED_TRACE(run->described());
    const json report = run->out_json();
    ASSERT_TRUE(report.is_object());
    nodes.push_back(report["num_nodes"].get<long>());
    if (run->exit_status() == 0) {
      ++succeeded;
      // Success means the partition is at the path asked for. A run that lost the race exits with
      // 1 and its report still has to name a file, checked below.
      EXPECT_EQ(report["partition"], partition);
    } else {
      EXPECT_EQ(run->exit_status(), 1);
      EXPECT_TRUE(contains(run->err(), "was changed by another writer"));
    }
    ASSERT_TRUE(report["partition"].is_string());
    EXPECT_EQ(partition_lines(report["partition"].get<std::string>()), nodes.back());
  }
  // With equal counts the line check above would accept the other run's file.
  EXPECT_NE(nodes[0], nodes[1]) << "the runs must make partitions that differ";
  EXPECT_GE(succeeded, 1);
}

// In both modes the solve process ends with status 0, so the host must not take that status for
// success. `field` is the value the error has to name as not reported.
TEST(HostSolveOutcome, APluginThatEndsTheProcessEarlyOrForgesItsRecordIsAFailure) {
  const struct {
    const char* mode;
    const char* field;
  } cases[] = {{"exit_zero", "seconds"}, {"forged", "connectivity_metric"}};
  for (const auto& c : cases) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + (as_json ? " --json" : ""));
      const Folder folder("outcome");
      auto args = solve_args("2000", {"--hyperparameters", std::string(R"({"mode":")") + c.mode + "\"}"});
      // Drops --json. Without it a failure must print nothing to standard output, while with it
      // the report carries the exit status.
      if (!as_json) args.erase(args.begin() + 1);
      Host host(folder, "host", args);
      EXPECT_EQ(host.exit_status(), 1) << host.described();
      EXPECT_TRUE(contains(host.err(), "the solve process ended with exit status 0 while solving without reporting " +
                                           std::string(c.field)))
          << host.err();
      if (as_json) {
        EXPECT_EQ(host.out_json()["exit_status"], 1) << host.out();
      } else {
        EXPECT_EQ(host.out(), "");
      }
    }
  }
}

TEST(HostReport, AReportThatCannotBeWrittenToStandardOutputIsAFailure) {
  const Folder folder("report");
  const std::string instance = instance_file(), partition = folder / "solved.part";
  {
    // Makes the partition that the evaluate commands below read.
    Host solved(folder, "setup",
                {"solve", "-q", "--instance", instance, "--plugin", KAV_HOST_TEST_PLUGIN, "--partition", partition});
    ASSERT_EQ(solved.exit_status(), 0) << solved.described();
  }
  const std::vector<std::string> verbs[] = {
      {"generate", "-q", "--hyperedges", "2000"},
      {"generate", "--json", "-q", "--hyperedges", "2000"},
      {"solve", "-q", "--instance", instance, "--plugin", KAV_HOST_TEST_PLUGIN},
      {"solve", "--json", "-q", "--instance", instance, "--plugin", KAV_HOST_TEST_PLUGIN},
      {"evaluate", "-q", "--instance", instance, "--partition", partition},
      {"evaluate", "--json", "-q", "--instance", instance, "--partition", partition},
  };
  // Runs each command against both kinds of broken output. Writing to /dev/full fails as on a full
  // disk, and a pipe without a reader raises SIGPIPE or fails with EPIPE.
  for (const bool closed_pipe : {false, true}) {
    for (const auto& args : verbs) {
      SCOPED_TRACE(testing::PrintToString(args) + (closed_pipe ? " into a closed pipe" : " into /dev/full"));
      int out = -1;
      if (closed_pipe) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // Closed before the host is forked, so that no process holds a reading end.
        close(ends[0]);
        out = ends[1];
      } else {
        out = open("/dev/full", O_WRONLY);
        ASSERT_GE(out, 0);
      }
      Host host(folder, "host", args, out);
      // The child has its own copy from the fork, so closing this one does not affect the host and
      // keeps descriptors from piling up over the loop.
      close(out);
      // A host killed by SIGPIPE would give -1 here, so the host has to outlive the failed write
      // and report it.
      EXPECT_EQ(host.exit_status(), 1) << host.described();
      EXPECT_TRUE(contains(host.err(), "kav-host: error: cannot write the report to standard output: ")) << host.err();
    }
  }
}

}  // namespace
