// The hyperparameter reader on arbitrary bytes: it must not crash or leak (the sanitizers watch), must
// accept nothing but a single object, and must agree with an independent strict reader wherever the two
// apply the same rules.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kav/binary/hyperparameters.hpp"

namespace {

[[noreturn]] void violated(const char* what, std::string_view text) {
  std::fprintf(stderr, "reader property violated: %s (input of %zu bytes)\n", what, text.size());
  std::abort();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Number of objects and arrays open at the deepest point.
int nesting(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

bool has_non_finite(const nlohmann::json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (has_non_finite(item)) return true;
  return false;
}

bool has_high_byte(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = kav_binary::JsonReader(text).read_map();

  if (ours) {
    std::size_t first = 0;
    while (first < size && is_space(text[first])) ++first;
    std::size_t last = size;
    while (last > first && is_space(text[last - 1])) --last;
    if (first == last || text[first] != '{' || text[last - 1] != '}') violated("accepted a non-object", text);
  } else {
    const auto& e = ours.error();
    if (e.message.empty() || e.line < 1 || e.column > size) violated("error without a sane position", text);
  }

  // nlohmann's reader is strict RFC 8259 too, but validates UTF-8 (ours takes bytes as they come), has
  // no nesting budget, accepts every top-level type and takes a NUL byte for the end of the input.
  if (text.find('\0') != std::string_view::npos) return 0;
  const auto reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!reference.is_discarded()) {
    if (reference.is_object() && !has_non_finite(reference)) {
      if (nesting(reference) <= 127) {
        if (!ours) violated("rejected a valid object", text);
        if (nlohmann::json(*ours) != reference) violated("read a different value", text);
      } else if (ours || ours.error().message != "recursion limit exceeded") {
        violated("nesting budget not applied", text);
      }
    } else if (ours) {
      violated("accepted what is not an object", text);
    }
  } else if (ours && !has_high_byte(text)) {
    violated("accepted invalid text", text);
  }
  return 0;
}
