// Watching the release of one hyperparameter text buffer, which the entry point gives back to the
// process allocator with sized delete.
#pragma once

#include <cstddef>
#include <functional>

namespace entry_test {

// `on_release(size)` runs when `buffer` is released; watching null stops watching.
void watch_release(const void* buffer, std::function<void(std::size_t)> on_release);

}  // namespace entry_test
