// Environment lookup for metered code.
#pragma once

#include <string>
#include <string_view>

#include "kav/error.hpp"

namespace kav {

// The text of environment variable `name`, or an Error when it is unset (a name that holds a NUL byte
// cannot be set, so it counts as unset) or when its value is not valid UTF-8.
Result<std::string> env_var(std::string_view name);

// True when `text` is well-formed UTF-8: shortest encodings only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kav
