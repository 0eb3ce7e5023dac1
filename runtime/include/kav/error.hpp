#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kav {

class Error;
using ErrorPtr = std::unique_ptr<Error>;

// An error value: a message, an optional cause and, in subclasses made by with_payload, a typed value
// that callers can recover (a driver result code, say). It crosses the plug-in border as one pointer,
// which the receiver deletes through the virtual destructor.
class Error {
 public:
  explicit Error(std::string message, ErrorPtr cause = nullptr);
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  virtual ~Error();

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The payload of type P, or null when this error carries none of that type.
  template <class P>
  const P* payload() const noexcept;

  // The payload of type P found first along the cause chain, this error included.
  template <class P>
  const P* find_payload() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause())
      if (const P* p = e->payload<P>()) return p;
    return nullptr;
  }

  template <class P>
  static ErrorPtr with_payload(P payload, std::string message, ErrorPtr cause = nullptr);

  // Wraps this error as the cause of a new one.
  static ErrorPtr context(ErrorPtr cause, std::string message) {
    return std::make_unique<Error>(std::move(message), std::move(cause));
  }

  // "message", then ": cause" for each cause in the chain.
  std::string to_string() const;

 private:
  std::string message_;
  ErrorPtr cause_;
};

template <class P>
class PayloadError final : public Error {
 public:
  PayloadError(P value, std::string message, ErrorPtr cause)
      : Error(std::move(message), std::move(cause)), value_(std::move(value)) {}
  const P& value() const noexcept { return value_; }

 private:
  P value_;
};

template <class P>
const P* Error::payload() const noexcept {
  const auto* typed = dynamic_cast<const PayloadError<P>*>(this);
  return typed != nullptr ? &typed->value() : nullptr;
}

template <class P>
ErrorPtr Error::with_payload(P payload, std::string message, ErrorPtr cause) {
  return std::make_unique<PayloadError<P>>(std::move(payload), std::move(message), std::move(cause));
}

// The value of a fallible operation, or the error that ended it. The compiler rejects a result
// dropped unseen; `(void)` says that dropping one is meant.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, ErrorPtr> {
 public:
  using tl::expected<T, ErrorPtr>::expected;
  Result(tl::expected<T, ErrorPtr>&& other) : tl::expected<T, ErrorPtr>(std::move(other)) {}
};

inline tl::unexpected<ErrorPtr> fail(ErrorPtr error) { return tl::unexpected<ErrorPtr>(std::move(error)); }
inline tl::unexpected<ErrorPtr> fail(std::string message) {
  return tl::unexpected<ErrorPtr>(std::make_unique<Error>(std::move(message)));
}

}  // namespace kav
