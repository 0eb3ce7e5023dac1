#include "text_release.hpp"

#include <new>
#include <utility>

namespace entry_test {
namespace {
const void* g_watched = nullptr;
std::function<void(std::size_t)> g_on_release;
}  // namespace

void watch_release(const void* buffer, std::function<void(std::size_t)> on_release) {
  g_watched = buffer;
  g_on_release = std::move(on_release);
}

}  // namespace entry_test

// Replaces the sized form only; the watched buffer is matched by address.
void operator delete(void* p, std::size_t size) noexcept {
  if (p != nullptr && p == entry_test::g_watched) {
    entry_test::g_watched = nullptr;
    if (entry_test::g_on_release) entry_test::g_on_release(size);
  }
  ::operator delete(p);
}
