// The entry-point table of one GPU vendor library (the CUDA runtime, cuBLAS, cuBLASLt, cuRAND, NVRTC),
// loaded once per process on first use through the same search as the driver's (devkin/lib.hpp).
//
// Each library's sys header defines one VendorLib from its name list (devkin/vendor_entry_points.hpp)
// and reads entries through it:
//     const auto& table = culib();          // one acquire load once loaded
//     auto* f = reinterpret_cast<decltype(&::curandSetStream)>(table.entries[e_curandSetStream]);
// A search that finds no file, or a file lacking one entry point, is a fault; the table then stays
// absent and the next use searches again from the start.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "devkin/lib.hpp"
#include "kav/source_location.hpp"

namespace devkin {

template <std::size_t N>
struct VendorTable {
  // Never closed once the table is loaded.
  void* library = nullptr;
  void* entries[N] = {};
};

template <std::size_t N>
class VendorLib {
 public:
  // `base_name`: the one file base name to search; `names`: the N exported names, in binding order;
  // `bind_site`: where a missing entry point is reported.
  constexpr VendorLib(const char* base_name, const char* const (&names)[N], kav::SourceLocation bind_site) noexcept
      : base_name_(base_name), names_(names), bind_site_(bind_site) {}
  VendorLib(const VendorLib&) = delete;
  VendorLib& operator=(const VendorLib&) = delete;

  // The table, running the one-time load first unless it has completed.
  const VendorTable<N>& get() {
    if (loaded_.load(std::memory_order_acquire)) return table_;
    return load();
  }

  bool is_loaded() const noexcept { return loaded_.load(std::memory_order_acquire); }

  const char* base_name() const noexcept { return base_name_; }
  const char* const* names() const noexcept { return names_; }

  // Binds every entry point from an opened library, in list order; a missing one is the fault
  // "Expected symbol in library: <loader's description>" at the binding site.
  VendorTable<N> from_library(void* library) const {
    VendorTable<N> table;
    table.library = library;
    for (std::size_t i = 0; i < N; ++i) table.entries[i] = bind_symbol(library, names_[i], bind_site_);
    return table;
  }

 private:
  const VendorTable<N>& load() {
    // One loader at a time; one that faults unwinds out of the lock with the table still absent, and
    // the next caller (a waiter included) runs the search again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_.load(std::memory_order_acquire)) {
      table_ = from_library(open_first_library({base_name_}));
      loaded_.store(true, std::memory_order_release);
    }
    return table_;
  }

  const char* base_name_;
  const char* const* names_;
  kav::SourceLocation bind_site_;
  std::atomic<bool> loaded_{false};
  std::mutex mutex_;
  VendorTable<N> table_{};
};

}  // namespace devkin

// Declares, inside a library's sys namespace, the index enumeration `e_<name>` of every entry point of
// `LIST` and `kEntryCount`, followed by the name array `kEntryNames` (defined in the library's sys source
// by DEVKIN_DEFINE_VENDOR_TABLE).
#define DEVKIN_VENDOR_INDEX(name) e_##name,
#define DEVKIN_VENDOR_NAME(name) #name,
#define DEVKIN_DECLARE_VENDOR_TABLE(LIST)                             \
  enum Entry : std::size_t { LIST(DEVKIN_VENDOR_INDEX) kEntryCount }; \
  extern const char* const kEntryNames[kEntryCount];                  \
  ::devkin::VendorLib<kEntryCount>& vendor_lib() noexcept;            \
  inline const ::devkin::VendorTable<kEntryCount>& culib() { return vendor_lib().get(); }

// Defines, inside a library's sys namespace in its one sys source, the name array and the library's one
// table, loaded on first use from the files of `base_name`; a missing entry point is reported here.
#define DEVKIN_DEFINE_VENDOR_TABLE(LIST, base_name)                                                         \
  const char* const kEntryNames[kEntryCount] = {LIST(DEVKIN_VENDOR_NAME)};                                  \
  namespace {                                                                                               \
  constinit ::devkin::VendorLib<kEntryCount> lib(base_name, kEntryNames, ::kav::SourceLocation::current()); \
  }                                                                                                         \
  ::devkin::VendorLib<kEntryCount>& vendor_lib() noexcept { return lib; }

// The address of entry point `name` in `table`, typed as the toolkit (or vendor_prototypes.hpp) declares it.
#define DEVKIN_VENDOR_ENTRY(table, name) (reinterpret_cast<decltype(&::name)>((table).entries[e_##name]))
