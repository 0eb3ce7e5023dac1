// A compiled kernel container, as the runtime compiler hands it out and load_module takes it over.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace devkin {

class Ptx {
 public:
  // An image: the bytes end with a NUL, as the runtime compiler writes them; passed to the driver as is
  // (load_module faults on one without the NUL, since the driver would read past it).
  struct Image {
    std::vector<char> bytes;
  };
  // Module text, without a terminating NUL.
  struct Text {
    std::string text;
  };
  // A compiled-kernel file on disk.
  struct File {
    std::string path;
  };

  static Ptx from_image(std::vector<char> bytes) { return Ptx(Image{std::move(bytes)}); }
  static Ptx from_src(std::string text) { return Ptx(Text{std::move(text)}); }
  static Ptx from_file(std::string path) { return Ptx(File{std::move(path)}); }

  // Kinds in their declared order: image, text, file.
  std::variant<Image, Text, File> kind;

 private:
  template <class K>
  explicit Ptx(K k) : kind(std::move(k)) {}
};

}  // namespace devkin
