// Modules built for simgpu, kernel handles, their attributes and occupancy, and kernel launches.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core.hpp"

using namespace simgpu;

namespace {

// Turns ELF shared objects into kernel modules and runs their kernels behind the CUDA driver entry
// points. A load path opens the object, checks its table and registers the module in the shared
// state(); a kernel looked up by name then gets a handle that the attribute, occupancy and launch
// calls resolve through lookup_function(). Handles are the addresses of the registered objects,
// and those maps must be read and changed under the state lock. A launch validates its arguments,
// packs the parameters and hands a closure to the stream or to the graph being captured.
constexpr int kMaxDynamicSharedOptin = 227 * 1024;
// One KiB above the largest dynamic size a function may opt in to. The occupancy formulas add 1024
// bytes to each block's request, so a block asking for the full 227 KiB still fits exactly once:
// 228 / (227 + 1) = 1.
constexpr int kSharedPerMultiprocessor = 228 * 1024;
constexpr int kMultiprocessors = 132;

// Opens a kernel module; the path must name a shared object that exports simgpu_module().
CUresult open_module(Context* ctx, const char* path, std::shared_ptr<Module>* out, int memfd) {
  // RTLD_NOW resolves symbols here, so an object with an unresolved function fails at load and not
  // in the middle of a kernel. RTLD_LOCAL keeps its symbols out of the global scope, since every
  // module exports the same simgpu_module name.
  void* dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!dl) return CUDA_ERROR_INVALID_IMAGE;
  auto fn = reinterpret_cast<simgpu_module_fn>(dlsym(dl, "simgpu_module"));
  const simgpu_module_table* t = fn ? fn() : nullptr;
  // The version is compared before any other table field is used, because the layout of the rest
  // depends on it. A missing export and a null table end here too, and the object is closed again.
  if (!t || t->abi_version != SIMGPU_MODULE_ABI_VERSION) {
    dlclose(dl);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  auto m = std::make_shared<Module>();
  m->ctx = ctx;
  m->dl = dl;
  m->table = t;
  // From here the Module owns the descriptor and closes it in its destructor; -1 means there is
  // none. On the error returns above, ownership stays with the caller, which must close it.
  m->memfd = memfd;
  *out = m;
  return CUDA_SUCCESS;
}

// Size of an ELF image from its header: the section header table comes last in a linked object.
bool elf_image_size(const void* image, size_t* size) {
  // Byte by byte, so a short text image is not read past its terminating NUL.
  const auto* b = static_cast<const unsigned char*>(image);
  for (int i = 0; i < SELFMAG; ++i)
    if (b[i] != static_cast<unsigned char>(ELFMAG[i])) return false;
  // The header is read as a struct only after the four magic bytes matched.
  const auto* h = static_cast<const Elf64_Ehdr*>(image);
  if (h->e_ident[EI_CLASS] != ELFCLASS64) return false;
  // Widening to 64 bits first matters: both factors are 16-bit and would otherwise multiply as
  // int, which 65535 * 65535 overflows. For example, a table at offset 13000 with 30 entries of 64
  // bytes ends at 13000 + 1920 = 14920.
  uint64_t end = h->e_shoff + uint64_t{h->e_shnum} * h->e_shentsize;
  // Covers an object without section headers, where the first sum says nothing about the program
  // header table.
  uint64_t ph_end = h->e_phoff + uint64_t{h->e_phnum} * h->e_phentsize;
  *size = std::max(end, ph_end);
  // The bounds refuse a header whose tables end before the header itself does, and sizes of 4 GiB
  // or more. The size comes from the header alone; the caller passes no length to compare it with.
  return *size >= sizeof(Elf64_Ehdr) && *size < (1ull << 32);
}

// Stores the module under its own address, which is also the handle given to the caller. The map
// entry is the reference that keeps a module loaded until cuModuleUnload; function handles and
// pending launches hold further ones. Call it with the state lock held.
CUresult register_module(Call& c, std::shared_ptr<Module> m, CUmodule* out) {
  Module* raw = m.get();
  state().modules.emplace(raw, std::move(m));
  *out = reinterpret_cast<CUmodule>(raw);
  c.out("module=%p", static_cast<void*>(raw));
  return c.done(CUDA_SUCCESS);
}

// Shared by the three in-memory load calls. It copies the image into an anonymous file, since
// dlopen() takes a path and not a pointer, and then opens that file through /proc. The caller's
// image is no longer needed after the return.
CUresult load_data(Call& c, CUmodule* module, const void* image) {
  SIMGPU_ENTER_CTX(c, ctx);
  if (!module || !image) return c.done(CUDA_ERROR_INVALID_VALUE);
  // An image for simgpu is the module's shared object file itself, loaded through a memory file.
  size_t size;
  if (!elf_image_size(image, &size)) {
    // PTX text needs a JIT compiler, which simgpu does not have; anything else is no image at all.
    const char* t = static_cast<const char*>(image);
    while (*t == ' ' || *t == '\t' || *t == '\n' || *t == '\r') ++t;
    // PTX text starts with a directive such as .version or with a // comment. The second character
    // is read only when the first is a slash, so the test stays within a NUL-terminated text.
    bool ptx = t[0] == '.' || (t[0] == '/' && t[1] == '/');
    return c.done(ptx ? CUDA_ERROR_JIT_COMPILER_NOT_FOUND : CUDA_ERROR_INVALID_IMAGE);
  }
  int fd = memfd_create("simgpu-module", MFD_CLOEXEC);
  if (fd < 0) return c.done(CUDA_ERROR_OPERATING_SYSTEM);
  const char* p = static_cast<const char*>(image);
  size_t left = size;
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A return
  // of 0 counts as failure too, otherwise the loop could spin without progress.
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      return c.done(CUDA_ERROR_OPERATING_SYSTEM);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The descriptor stays open as long as the module, so its number cannot be reused and no two
  // live modules share this path. That matters because dlopen() hands back the object already
  // loaded when it is given a path it knows.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::shared_ptr<Module> m;
  // CUDA_SUCCESS is 0, so the body is entered only on an error. The descriptor has not passed to a
  // Module then and must be closed here.
  if (CUresult rc = open_module(ctx, path.c_str(), &m, fd)) {
    close(fd);
    return c.done(rc);
  }
  return register_module(c, std::move(m), module);
}

// The handle serves only as a search key and is not dereferenced before it is found, so an unknown
// value gives nullptr. The pointer returned belongs to the map and is valid until the module is
// unloaded, so use it only while the lock is held.
Function* lookup_function(CUfunction f) {
  auto& fs = state().functions;
  auto it = fs.find(reinterpret_cast<Function*>(f));
  return it == fs.end() ? nullptr : it->second.get();
}

// Binds `f` to function handle `h`, or returns CUDA_ERROR_INVALID_HANDLE from the entry point. Lock held.
#define SIMGPU_FUNCTION(c, f, h)    \
  Function* f = lookup_function(h); \
  if (!f) return (c).done(CUDA_ERROR_INVALID_HANDLE)

// Blocks of one size that fit on a multiprocessor at once: the smallest of the block, thread and
// shared memory limits. With 100 threads and 16 KiB of dynamic shared memory, threads allow 2048 /
// 128 = 16 and memory allows 233472 / 17408 = 13, so the result is 13. The block size must be at
// least 1, or the thread limit divides by zero.
int blocks_per_sm(const Function& f, int block_size, size_t dynamic_shared) {
  // A request above the function's own limit fits no block at all. This check also keeps the
  // narrowing to int below in range, as cuFuncSetAttribute accepts no limit above 227 KiB.
  if (dynamic_shared > static_cast<size_t>(f.max_dynamic_shared)) return 0;
  // Threads are allotted in whole warps of 32, so 100 threads take 4 warps and count as 128.
  int warps = (block_size + 31) / 32;
  int by_threads = 2048 / (warps * 32);
  int by_shared = dynamic_shared ? kSharedPerMultiprocessor / static_cast<int>(dynamic_shared + 1024) : 32;
  return std::max(0, std::min({32, by_threads, by_shared}));
}

}  // namespace

// Runs when the last reference goes, which may be well after the unload call. Kernel pointers and
// names point into the object, so nothing may use them after dlclose(). The descriptor is closed
// second, so its number stays taken while the object is loaded.
Module::~Module() {
  if (dl) dlclose(dl);
  if (memfd >= 0) close(memfd);
}

// ---- modules -------------------------------------------------------------------------------------

SIMGPU_API CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  Call c("cuModuleLoad", "file=\"%s\"", fname ? fname : "(null)");
  SIMGPU_ENTER_CTX(c, ctx);
  if (!module || !fname) return c.done(CUDA_ERROR_INVALID_VALUE);
  struct stat sb;
  // Checked apart from dlopen(), whose failures all become an invalid image; this way a missing
  // file or a folder gets its own error code.
  if (stat(fname, &sb) != 0 || !S_ISREG(sb.st_mode)) return c.done(CUDA_ERROR_FILE_NOT_FOUND);
  // A bare file name is a path in the working folder, not a library to search for.
  std::string path = strchr(fname, '/') ? fname : std::string("./") + fname;
  std::shared_ptr<Module> m;
  if (CUresult rc = open_module(ctx, path.c_str(), &m, -1)) return c.done(rc);
  return register_module(c, std::move(m), module);
}

SIMGPU_API CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  Call c("cuModuleLoadData", "image=%p", image);
  return load_data(c, module, image);
}

// The JIT options are neither read nor written, only their count is logged: an image is a finished
// object and nothing is compiled.
SIMGPU_API CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions,
                                       CUjit_option* options, void** optionValues) {
  Call c("cuModuleLoadDataEx", "image=%p, options=%u", image, numOptions);
  return load_data(c, module, image);
}

// The image goes through the same ELF check as in cuModuleLoadData; no fat binary container is
// unpacked.
SIMGPU_API CUresult cuModuleLoadFatBinary(CUmodule* module, const void* fatCubin) {
  Call c("cuModuleLoadFatBinary", "image=%p", fatCubin);
  return load_data(c, module, fatCubin);
}

SIMGPU_API CUresult cuModuleUnload(CUmodule hmod) {
  Call c("cuModuleUnload", "module=%p", SIMGPU_HANDLE(hmod));
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.modules, hmod);
  Module* m = it->first;
  // Every function handle of the module goes first, from both maps. A leftover index entry would
  // hold a dangling Function pointer, and a later module allocated at the same address could find
  // it. The module's own map entry still keeps it alive during the loop.
  for (auto f = st.function_index.begin(); f != st.function_index.end();) {
    if (f->first.first == m) {
      // This destroys the Function, so it must come before the index entry holding the pointer is
      // erased.
      st.functions.erase(f->second);
      f = st.function_index.erase(f);
    } else {
      ++f;
    }
  }
  // Launches still queued hold the module; the object is closed after the last of them.
  st.modules.erase(it);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  Call c("cuModuleGetFunction", "module=%p, name=\"%s\"", SIMGPU_HANDLE(hmod), name ? name : "(null)");
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.modules, hmod);
  if (!hfunc || !name) return c.done(CUDA_ERROR_INVALID_VALUE);
  const simgpu_module_table* t = it->second->table;
  for (uint32_t i = 0; i < t->kernel_count; ++i) {
    if (strcmp(t->kernels[i].name, name) != 0) continue;
    // The index is keyed by module and kernel position, so asking twice for one name returns the
    // same handle, and attributes set through it are seen by all its users.
    auto key = std::make_pair(it->first, i);
    auto found = st.function_index.find(key);
    Function* f;
    if (found != st.function_index.end()) {
      f = found->second;
    } else {
      auto nf = std::make_unique<Function>();
      // The handle shares ownership of the module, because the kernel pointer set next points into
      // the module's table.
      nf->module = it->second;
      nf->kernel = &t->kernels[i];
      nf->ctx = it->second->ctx;
      f = nf.get();
      st.functions.emplace(f, std::move(nf));
      st.function_index.emplace(key, f);
    }
    *hfunc = reinterpret_cast<CUfunction>(f);
    c.out("function=%p", static_cast<void*>(f));
    return c.done(CUDA_SUCCESS);
  }
  return c.done(CUDA_ERROR_NOT_FOUND);
}

// No path writes to dptr or bytes. A bad module handle is reported before a null name.
SIMGPU_API CUresult cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name) {
  Call c("cuModuleGetGlobal_v2", "module=%p, name=\"%s\"", SIMGPU_HANDLE(hmod), name ? name : "(null)");
  SIMGPU_ENTER(c);
  if (!state().modules.count(reinterpret_cast<Module*>(hmod))) return c.done(CUDA_ERROR_INVALID_HANDLE);
  if (!name) return c.done(CUDA_ERROR_INVALID_VALUE);
  return c.done(CUDA_ERROR_NOT_FOUND);  // simgpu modules expose no device globals
}

// ---- kernel handles ------------------------------------------------------------------------------

SIMGPU_API CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  Call c("cuFuncGetAttribute", "attribute=%d, function=%p", static_cast<int>(attrib), SIMGPU_HANDLE(hfunc));
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, hfunc);
  if (!pi) return c.done(CUDA_ERROR_INVALID_VALUE);
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = 1024; break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = 32; break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION: *pi = 90; break;
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = 90; break;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = f->max_dynamic_shared; break;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: *pi = -1; break;
    default:
      // Attributes within the enum's range that have no case above read as 0; values outside it
      // are refused.
      if (attrib < 0 || attrib >= CU_FUNC_ATTRIBUTE_MAX) return c.done(CUDA_ERROR_INVALID_VALUE);
      *pi = 0;
  }
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  Call c("cuFuncSetAttribute", "function=%p, attribute=%d, value=%d", SIMGPU_HANDLE(hfunc), static_cast<int>(attrib),
         value);
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, hfunc);
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
      if (value < 0 || value > kMaxDynamicSharedOptin) return c.done(CUDA_ERROR_INVALID_VALUE);
      // Both blocks_per_sm() and launch() test against this limit, so raising it changes occupancy
      // answers and which launches are accepted.
      f->max_dynamic_shared = value;
      return c.done(CUDA_SUCCESS);
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
      // From 0 to 100 is a percentage and -1 means no preference. The value is checked but not
      // kept, so cuFuncGetAttribute goes on reporting -1.
      if (value < -1 || value > 100) return c.done(CUDA_ERROR_INVALID_VALUE);
      return c.done(CUDA_SUCCESS);
    // The cluster attributes are accepted with any value and not stored; reading them back gives
    // 0.
    case CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE: return c.done(CUDA_SUCCESS);
    default: return c.done(CUDA_ERROR_INVALID_VALUE);  // read-only or unknown
  }
}

SIMGPU_API CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  Call c("cuFuncSetCacheConfig", "function=%p, config=%d", SIMGPU_HANDLE(hfunc), static_cast<int>(config));
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, hfunc);
  if (config < CU_FUNC_CACHE_PREFER_NONE || config > CU_FUNC_CACHE_PREFER_EQUAL)
    return c.done(CUDA_ERROR_INVALID_VALUE);
  f->cache_config = config;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuFuncGetName(const char** name, CUfunction hfunc) {
  Call c("cuFuncGetName", "function=%p", SIMGPU_HANDLE(hfunc));
  // An injected result is returned before the lock is taken or the handle is looked up.
  if (c.injected()) return c.injected_result();
  Lock l(state().mu);
  SIMGPU_FUNCTION(c, f, hfunc);
  if (!name) return c.done(CUDA_ERROR_INVALID_VALUE);
  *name = f->kernel->name;
  return c.done(CUDA_SUCCESS);
}

// ---- occupancy: a fixed model of 132 multiprocessors, 2048 threads, 32 blocks, 228 KiB each -------

static CUresult max_active_blocks(Call& c, int* numBlocks, CUfunction func, int blockSize, size_t smem) {
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, func);
  // A block size of at least 1 is what blocks_per_sm() needs for its division.
  if (!numBlocks || blockSize <= 0 || blockSize > 1024) return c.done(CUDA_ERROR_INVALID_VALUE);
  *numBlocks = blocks_per_sm(*f, blockSize, smem);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                                size_t dynamicSMemSize) {
  Call c("cuOccupancyMaxActiveBlocksPerMultiprocessor", "function=%p, block=%d, shared=%zu", SIMGPU_HANDLE(func),
         blockSize, dynamicSMemSize);
  return max_active_blocks(c, numBlocks, func, blockSize, dynamicSMemSize);
}

// The flags are logged but do not affect the result.
SIMGPU_API CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func, int blockSize,
                                                                         size_t dynamicSMemSize, unsigned int flags) {
  Call c("cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", "function=%p, block=%d, shared=%zu, flags=%u",
         SIMGPU_HANDLE(func), blockSize, dynamicSMemSize, flags);
  return max_active_blocks(c, numBlocks, func, blockSize, dynamicSMemSize);
}

static CUresult max_potential_block(Call& c, int* minGridSize, int* blockSize, CUfunction func, CUoccupancyB2DSize b2d,
                                    size_t smem, int limit) {
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, func);
  if (!minGridSize || !blockSize || limit < 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  // A limit of 0 means no limit, and larger limits are cut to the 1024 threads a block may have.
  int top = limit == 0 ? 1024 : std::min(limit, 1024);
  // Starting at -1 lets the first candidate win even with 0 blocks, so blockSize is set to a real
  // size when nothing fits and minGridSize to 0.
  int best_threads = -1, best_size = 0, best_blocks = 0;
  // Tries the limit itself, then each smaller multiple of 32. With a limit of 100 and no shared
  // memory, 100 gives 16 blocks or 1600 threads, 96 gives 21 or 2016, 64 gives 32 or 2048, and 32
  // gives 32 or 1024. The answer is 64, with a grid of 32 * 132 = 4224 blocks.
  for (int bs = top; bs > 0; bs = bs > 32 ? ((bs - 1) / 32) * 32 : bs - 32) {
    // A callback, when given, replaces the fixed size and is asked again for each candidate.
    size_t need = b2d ? b2d(bs) : smem;
    int blocks = blocks_per_sm(*f, bs, need);
    // The strict comparison keeps the larger block size on a tie, as sizes are tried in descending
    // order.
    if (blocks * bs > best_threads) {
      best_threads = blocks * bs;
      best_size = bs;
      best_blocks = blocks;
    }
  }
  *blockSize = best_size;
  *minGridSize = best_blocks * kMultiprocessors;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                                     CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                     size_t dynamicSMemSize, int blockSizeLimit) {
  Call c("cuOccupancyMaxPotentialBlockSize", "function=%p, shared=%zu, limit=%d", SIMGPU_HANDLE(func), dynamicSMemSize,
         blockSizeLimit);
  return max_potential_block(c, minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize,
                             blockSizeLimit);
}

SIMGPU_API CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                              CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                              size_t dynamicSMemSize, int blockSizeLimit,
                                                              unsigned int flags) {
  Call c("cuOccupancyMaxPotentialBlockSizeWithFlags", "function=%p, shared=%zu, limit=%d, flags=%u",
         SIMGPU_HANDLE(func), dynamicSMemSize, blockSizeLimit, flags);
  return max_potential_block(c, minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize,
                             blockSizeLimit);
}

SIMGPU_API CUresult cuOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, CUfunction func, int numBlocks,
                                                            int blockSize) {
  Call c("cuOccupancyAvailableDynamicSMemPerBlock", "function=%p, blocks=%d, block=%d", SIMGPU_HANDLE(func), numBlocks,
         blockSize);
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, func);
  if (!dynamicSmemSize || numBlocks <= 0 || blockSize <= 0 || blockSize > 1024) return c.done(CUDA_ERROR_INVALID_VALUE);
  int warps = (blockSize + 31) / 32;
  // Too many blocks is an answer of 0 bytes, not an error. Testing the block count first keeps the
  // product small, at most 32 * 32 * 32.
  if (numBlocks > 32 || numBlocks * warps * 32 > 2048) {
    *dynamicSmemSize = 0;
    return c.done(CUDA_SUCCESS);
  }
  // Inverts the shared memory term of blocks_per_sm(). For 4 blocks it gives 58368 - 1024 = 57344
  // bytes, and that size in turn allows 233472 / 58368 = 4 blocks.
  int per_block = kSharedPerMultiprocessor / numBlocks - 1024;
  *dynamicSmemSize = static_cast<size_t>(std::max(0, std::min(per_block, kMaxDynamicSharedOptin)));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuOccupancyMaxPotentialClusterSize(int* clusterSize, CUfunction func,
                                                       const CUlaunchConfig* config) {
  Call c("cuOccupancyMaxPotentialClusterSize", "function=%p", SIMGPU_HANDLE(func));
  SIMGPU_ENTER(c);
  // Only the existence of the handle matters, since the answer is the same for every function and
  // configuration.
  if (!lookup_function(func)) return c.done(CUDA_ERROR_INVALID_HANDLE);
  if (!clusterSize || !config) return c.done(CUDA_ERROR_INVALID_VALUE);
  *clusterSize = 8;  // the portable cluster size limit
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuOccupancyMaxActiveClusters(int* numClusters, CUfunction func, const CUlaunchConfig* config) {
  Call c("cuOccupancyMaxActiveClusters", "function=%p", SIMGPU_HANDLE(func));
  SIMGPU_ENTER(c);
  SIMGPU_FUNCTION(c, f, func);
  if (!numClusters || !config) return c.done(CUDA_ERROR_INVALID_VALUE);
  uint64_t threads = uint64_t{config->blockDimX} * config->blockDimY * config->blockDimZ;
  if (threads == 0 || threads > 1024) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Without a cluster attribute each block counts as a cluster of one. With 256 threads and no
  // shared memory, 8 blocks fit per multiprocessor, 1056 in all, so clusters of 2 x 2 x 1 give
  // 264.
  unsigned cluster = 1;
  for (unsigned i = 0; i < config->numAttrs; ++i)
    if (config->attrs[i].id == CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION) {
      const auto& d = config->attrs[i].value.clusterDim;
      // A zero dimension makes the product 0; raising it to 1 avoids dividing by zero below. If
      // the attribute is repeated, the last one counts.
      cluster = std::max(1u, d.x * d.y * d.z);
    }
  int per_sm = blocks_per_sm(*f, static_cast<int>(threads), config->sharedMemBytes);
  *numClusters = static_cast<int>(per_sm * kMultiprocessors / cluster);
  return c.done(CUDA_SUCCESS);
}

// ---- launch --------------------------------------------------------------------------------------

// A launch's copied parameters. They are released through the module's code before the module
// reference goes, so an unloaded module stays open until its last queued launch is done with them.
struct Launch {
  std::shared_ptr<Module> module;
  // Points into the module's table, so it is valid only while the reference above is held.
  const simgpu_kernel* kernel;
  // Made by the kernel's pack() and owned by this object, which gives it back through release().
  void* packed;
  Launch(std::shared_ptr<Module> m, const simgpu_kernel* k, void* p) : module(std::move(m)), kernel(k), packed(p) {}
  // Copying is ruled out because two owners would release the same parameters twice.
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch() { kernel->release(packed); }
};

// Common path of the three launch calls. All arguments are checked before the parameters are
// packed, so a refused launch has nothing to undo and leaves the stream as it was.
static CUresult launch(Call& c, CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                       unsigned bz, unsigned smem, CUstream hStream, void** kernelParams, void** extra) {
  SIMGPU_ENTER_CTX(c, ctx);
  SIMGPU_FUNCTION(c, fn, f);
  // A function belongs to the context its module was loaded in and cannot be launched from
  // another.
  if (fn->ctx != ctx) return c.done(CUDA_ERROR_INVALID_CONTEXT);
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  // The separate limits come first, so the product is at most 1024 * 1024 * 64. A block of 32 x 32
  // x 1 passes with exactly 1024 threads, while 32 x 32 x 2 is refused.
  if (bx > 1024 || by > 1024 || bz > 64 || uint64_t{bx} * by * bz > 1024) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (gx > 2147483647u || gy > 65535 || gz > 65535) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (smem > static_cast<unsigned>(fn->max_dynamic_shared)) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (kernelParams && extra) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (extra) return c.done(CUDA_ERROR_NOT_SUPPORTED);  // simgpu takes parameters by kernelParams only
  // A null kernelParams is accepted only for a kernel without parameters, and pack() then receives
  // that null pointer.
  if (!kernelParams && fn->kernel->param_count > 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  SIMGPU_STREAM(c, s, hStream);
  const simgpu_kernel* k = fn->kernel;
  simgpu_launch_shape shape{{gx, gy, gz}, {bx, by, bz}, smem};
  // The parameter values are read now, as the driver does; the caller may reuse them at once.
  auto data = std::make_shared<Launch>(fn->module, k, k->pack(kernelParams));
  // The closure shares the Launch, so it can be copied although the Launch cannot, and the
  // parameters are released when the last copy is gone. The shape is held by value.
  auto work = [data, shape] { run_kernel(data->kernel, data->packed, shape); };
  // While a stream is capturing, the work becomes a node of the graph and is not queued on the
  // stream.
  if (s->capturing) {
    s->capture_graph->nodes.push_back(std::move(work));
    return c.done(CUDA_SUCCESS);
  }
  enqueue_on(s, std::move(work));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                   unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                   unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  Call c("cuLaunchKernel", "function=%p, grid=(%u, %u, %u), block=(%u, %u, %u), shared=%u, stream=%p", SIMGPU_HANDLE(f),
         gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, SIMGPU_HANDLE(hStream));
  return launch(c, f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream,
                kernelParams, extra);
}

SIMGPU_API CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  Call c("cuLaunchKernelEx", "function=%p", SIMGPU_HANDLE(f));
  if (c.injected()) return c.injected_result();
  // The configuration is read to build the arguments for launch(), so null must be caught here. An
  // injected result still takes precedence over this error.
  if (!config) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Only the dimensions, shared memory size and stream are passed on; the launch attributes are
  // not.
  return launch(c, f, config->gridDimX, config->gridDimY, config->gridDimZ, config->blockDimX, config->blockDimY,
                config->blockDimZ, config->sharedMemBytes, config->hStream, kernelParams, extra);
}

SIMGPU_API CUresult cuLaunchCooperativeKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                                              unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                                              unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream,
                                              void** kernelParams) {
  Call c("cuLaunchCooperativeKernel", "function=%p, grid=(%u, %u, %u), block=(%u, %u, %u), shared=%u, stream=%p",
         SIMGPU_HANDLE(f), gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes,
         SIMGPU_HANDLE(hStream));
  // Runs as an ordinary launch. This call has no extra argument, so null is passed for it.
  return launch(c, f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream,
                kernelParams, nullptr);
}
