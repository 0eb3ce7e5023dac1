// A separate process for discovery tests: the dynamic loader reads LD_LIBRARY_PATH once at start-up
// and never forgets a loaded library, so each scenario runs in a fresh probe process.
//
// Arguments are steps, run in order:
//   open             load the driver table; prints "opened <path>" or "fault <message>"
//   copy SRC DST     copy a file
//   remove PATH      delete a file
//   concurrent N     N threads load the table at once; prints "concurrent <loaded> <faulted>"
//   texts CODE       prints the name, message and debug text of a code, or "fault <message>"
//   loaded           prints "loaded <0|1>"
// Every dlopen call of the process is listed at the end as "tried <name>" lines, in call order.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devkin/driver_error.hpp"
#include "devkin/sys.hpp"
#include "kav/fault.hpp"

namespace {
std::mutex g_tried_mutex;
std::vector<std::string> g_tried;
}  // namespace

// Interposes the loader's dlopen for the whole executable (the device layer is linked in statically),
// recording each requested name before passing the call on.
extern "C" void* dlopen(const char* file, int mode) {
  using Fn = void* (*)(const char*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr) {
    std::lock_guard<std::mutex> lock(g_tried_mutex);
    g_tried.emplace_back(std::string(file) + (mode == RTLD_LAZY ? "" : " (mode " + std::to_string(mode) + ")"));
  }
  return real(file, mode);
}

namespace {

// 1 loaded, 0 faulted.
int open_table(bool print) {
  try {
    const devkin::sys::Lib& lib = devkin::sys::culib();
    if (print) {
      link_map* map = nullptr;
      dlinfo(lib.library, RTLD_DI_LINKMAP, &map);
      std::printf("opened %s\n", map != nullptr ? map->l_name : "?");
    }
    return 1;
  } catch (const kav::Fault& fault) {
    if (print) std::printf("fault %s\n", fault.message().c_str());
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "open") {
      open_table(true);
    } else if (step == "copy" && i + 2 < argc) {
      std::filesystem::copy_file(argv[i + 1], argv[i + 2], std::filesystem::copy_options::overwrite_existing);
      i += 2;
    } else if (step == "remove" && i + 1 < argc) {
      std::filesystem::remove(argv[i + 1]);
      i += 1;
    } else if (step == "concurrent" && i + 1 < argc) {
      const int n = std::stoi(argv[++i]);
      std::barrier start(n);
      std::atomic<int> loaded{0}, faulted{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t)
        threads.emplace_back([&] {
          start.arrive_and_wait();
          (open_table(false) != 0 ? loaded : faulted).fetch_add(1);
        });
      for (auto& t : threads) t.join();
      std::printf("concurrent %d %d\n", loaded.load(), faulted.load());
    } else if (step == "texts" && i + 1 < argc) {
      const devkin::driver::DriverError e(static_cast<std::uint32_t>(std::stoul(argv[++i])));
      try {
        auto name = e.error_name();
        auto message = e.error_string();
        std::printf("name %s\nmessage %s\ndebug %s\n", name ? *name : "<failed>", message ? *message : "<failed>",
                    e.debug_text().c_str());
      } catch (const kav::Fault& fault) {
        std::printf("fault %s\n", fault.message().c_str());
      }
    } else if (step == "loaded") {
      std::printf("loaded %d\n", devkin::sys::culib_is_loaded() ? 1 : 0);
    } else {
      std::fprintf(stderr, "probe: bad step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  std::lock_guard<std::mutex> lock(g_tried_mutex);
  for (const auto& name : g_tried) std::printf("tried %s\n", name.c_str());
  return 0;
}
