#include "devkin/vendor_error.hpp"

namespace devkin {

std::string vendor_error_text(const char* type, const char* name, std::uint32_t code) {
  return std::string(type) + "(" + (name != nullptr ? std::string(name) : std::to_string(code)) + ")";
}

}  // namespace devkin
