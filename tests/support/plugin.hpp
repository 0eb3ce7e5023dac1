// A plug-in as a host sees it: opened with dlopen, reached only through the symbols it exports.
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kav_test {

// Opens the plug-in at `path` as a host does: every reference bound now, nothing made global. Null on
// failure, with the reason in dlerror().
inline void* open_plugin(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

// The plug-in's export `name` as a `T`, or null.
template <class T>
T* plugin_symbol(void* handle, const char* name) {
  return reinterpret_cast<T*>(dlsym(handle, name));
}

// Defined symbols of the object's dynamic symbol table that another object can bind to.
inline std::set<std::string> exported_symbols(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const char* strings = bytes.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
    for (std::size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& sym = symbols[k];
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
          ELF64_ST_VISIBILITY(sym.st_other) == STV_DEFAULT)
        names.insert(strings + sym.st_name);
    }
  }
  return names;
}

}  // namespace kav_test
