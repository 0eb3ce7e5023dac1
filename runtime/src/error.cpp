/*
 * Renders an error and its chain of causes as one text, outermost message first, joined like "a:
 * b: c".
 */
#include "kav/error.hpp"

namespace kav {

Error::Error(std::string message, ErrorPtr cause) : message_(std::move(message)), cause_(std::move(cause)) {}

Error::~Error() = default;

std::string Error::to_string() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

}  // namespace kav
