// The test executable's own getenv, which the runtime's environment lookup binds to: it counts the
// lookups of each name and answers from the environment as the C library does.
#pragma once

#include <cstdint>
#include <string>

namespace getenv_probe {

std::uint64_t lookups(const std::string& name);
void clear();

}  // namespace getenv_probe
