// Errors as values. An Error is empty (no error) or carries a message, an optional
// wrapped cause and an identity. Fixed errors are created once and compared by
// identity through any number of wrappings, whatever the wrapping form.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace k7 {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error reported by a subsystem with a numeric code (an OS error number,
  // a Windows status code, a database engine code), and optionally the system
  // error number that lies under it.
  static Error Code(std::string text, std::string_view domain, long code, int sys_errno = 0);
  // "context (cause)" when the text is formatted by the caller with the cause
  // inside it; the cause stays reachable for Is().
  static Error Wrapped(std::string text, const Error& cause);
  // "context: cause".
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  const std::string& message() const;
  // The wrapped cause, or no error.
  Error cause() const;

  // True when this error, or one it wraps, is `target` (same identity).
  bool Is(const Error& target) const;
  // The first error in the chain that was created with Code() for `domain`.
  std::optional<Error> Find(std::string_view domain) const;

  std::string_view domain() const;
  long code() const;
  int sys_errno() const;

  // A detailed structural form for diagnostics.
  std::string Describe() const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::string domain;
    long code = 0;
    int sys_errno = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? std::string_view(e.message()) : std::string_view("<nil>"));
}

// Format a new error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Format a text that embeds the cause (for example "Failed to open file '{}' ({})")
// and keep the cause in the chain.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapped(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace k7

template <>
struct fmt::formatter<k7::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const k7::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
