#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "kav/metering.h"

namespace kav {

class Error;

// The deleter of an owned error. It is inline, so it runs in the caller's code: where that is metered
// (an error dropped inside the plug-in), the releases of the message, the causes and the error itself are
// counted like any other; the destructor it then calls is unmetered and finds nothing left to free.
struct ErrorDelete {
  void operator()(Error* error) const noexcept;
};
using ErrorPtr = std::unique_ptr<Error, ErrorDelete>;

// An error value: a message, an optional cause and, in subclasses made by with_payload, a typed value
// that callers can recover (a driver result code, say). It crosses the plug-in border as one pointer,
// which the receiver deletes through the virtual destructor.
//
// Releasing an error through `delete` is not metered code, so the host's delete of an error the plug-in
// returned touches none of the plug-in's counters: the destructors are unmetered, and so is everything of
// their unit they call (the message's and the cause's release). A payload type's destructor must be
// inline, or unmetered itself. Owned errors (ErrorPtr) are released by ErrorDelete instead, whose frees
// are counted where the owner is metered code.
class Error {
 public:
  explicit Error(std::string message, ErrorPtr cause = nullptr);
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  KAV_UNMETERED virtual ~Error();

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
    return ErrorPtr(new Error(std::move(message), std::move(cause)));
  }

  // "message", then ": cause" for each cause in the chain.
  std::string to_string() const;

 protected:
  // The size of the most derived object, for the sized release in ErrorDelete: every class derived from
  // Error overrides it. Unmetered, since the host's ErrorDelete reaches the plug-in's copy through the
  // virtual table.
  KAV_UNMETERED virtual std::size_t object_size() const noexcept { return sizeof(Error); }

 private:
  friend struct ErrorDelete;

  std::string message_;
  ErrorPtr cause_;
};

template <class P>
class PayloadError final : public Error {
 public:
  PayloadError(P value, std::string message, ErrorPtr cause)
      : Error(std::move(message), std::move(cause)), value_(std::move(value)) {}
  KAV_UNMETERED ~PayloadError() override = default;
  const P& value() const noexcept { return value_; }

 private:
  KAV_UNMETERED std::size_t object_size() const noexcept override { return sizeof(PayloadError); }
  P value_;
};

template <class P>
const P* Error::payload() const noexcept {
  const auto* typed = dynamic_cast<const PayloadError<P>*>(this);
  return typed != nullptr ? &typed->value() : nullptr;
}

template <class P>
ErrorPtr Error::with_payload(P payload, std::string message, ErrorPtr cause) {
  return ErrorPtr(new PayloadError<P>(std::move(payload), std::move(message), std::move(cause)));
}

inline void ErrorDelete::operator()(Error* error) const noexcept {
  // Take what the error owns into this frame, so that it is freed here rather than by the destructor.
  ErrorPtr cause = std::move(error->cause_);
  std::string message = std::move(error->message_);
  const std::size_t size = error->object_size();
  error->~Error();
  ::operator delete(error, size);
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
  return tl::unexpected<ErrorPtr>(ErrorPtr(new Error(std::move(message))));
}

}  // namespace kav
