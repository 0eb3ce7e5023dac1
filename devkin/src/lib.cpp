#include "devkin/lib.hpp"

#include <dlfcn.h>

#include <string>

#include "kav/fault.hpp"

namespace devkin {

std::vector<std::string> get_lib_name_candidates(std::string_view base_name) {
  // The name pieces are fixed: the driver ABI we target is 12.6 on a 64-bit system.
  const std::string n(base_name);
  const std::string p = "lib", s = ".so", w = "64", major = "12", minor = "6";
  return {
      p + n + s,
      p + n + w + s,
      p + n + w + "_" + major + s,
      p + n + w + "_" + major + minor + s,
      p + n + w + "_" + major + minor + "_0" + s,
      p + n + w + "_" + major + "0_" + minor + s,
      p + n + w + "_10" + s,
      p + n + w + "_" + major + "0_0" + s,
      p + n + w + "_9" + s,
      p + n + s + "." + major,
      p + n + s + ".11",
      p + n + s + ".10",
      p + n + s + ".1",
  };
}

void panic_no_lib_found(std::string_view base_name, const std::vector<std::string>& candidates) {
  std::string message = "Unable to dynamically load the \"";
  message += base_name;
  message += "\" shared library - searched for library names: [";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) message += ", ";
    message += '"';
    message += candidates[i];
    message += '"';
  }
  message +=
      "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared "
      "library is present on the system under a different name than one of those listed above, please "
      "open an issue on the project's public code-hosting page.";
  kav::fault(message);
}

void* open_first_library(const std::vector<std::string_view>& base_names) {
  std::vector<std::string> candidates;
  for (std::string_view base : base_names)
    for (std::string& name : get_lib_name_candidates(base)) candidates.push_back(std::move(name));

  for (const std::string& name : candidates) {
    // A name with a zero byte cannot be handed to the loader; none of the fixed names has one.
    if (name.find('\0') != std::string::npos) continue;
    if (void* library = dlopen(name.c_str(), RTLD_LAZY)) return library;
    // The reason a candidate did not open is of no interest; clear it so it cannot leak into a later
    // dlerror() reading.
    (void)dlerror();
  }
  panic_no_lib_found(base_names.empty() ? std::string_view() : base_names.front(), candidates);
}

void* bind_symbol(void* library, const char* name, kav::SourceLocation location) {
  (void)dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) {
    const char* reason = dlerror();
    std::string message = "Expected symbol in library: ";
    message += reason != nullptr ? reason : (std::string("symbol ") + name + " is null");
    // The table stays absent and this library is never used, so do not keep it mapped.
    dlclose(library);
    kav::fault(message, location);
  }
  return address;
}

}  // namespace devkin
