// Errors are values: a message, a kind a caller can test for, and an optional
// cause. Wrapping puts a new message in front and keeps the cause attached,
// so a caller several layers up can still ask "was this cancelled?" without
// matching text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

enum class ErrorKind {
  Other,
  EndOfStream,       // a clean end of input, between units
  UnexpectedEnd,     // input ended inside a unit
  Cancelled,         // the cancellation context was cancelled
  DeadlineExceeded,  // the cancellation context's deadline passed
  NotFound,
  Exists,
  InvalidArgument,
  Closed,            // use of a closed stream, pipe or server
  IO,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);
  Error(std::string message, ErrorKind kind, Error cause);

  // The full text, the causes' texts included.
  const std::string& Message() const { return rep_->message; }
  // The kind of this link only; Is() looks along the whole chain.
  ErrorKind Kind() const { return rep_->kind; }

  // True when this error or any cause has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any cause is the very same error value as
  // `target` (a sentinel made once and shared), not merely equal text.
  bool Is(const Error& target) const;
  // The innermost cause (this error when it wraps nothing).
  Error Root() const;

  // Carries the errno of a failed system call, 0 when there is none.
  int Errno() const { return rep_->sys_errno; }
  Error WithErrno(int err) const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    int sys_errno = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// New error from a fmt format string and its arguments.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error KindErrorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}

// "prefix: cause", the cause kept as this error's cause, so that Is() and
// Root() still find it.
Error Wrap(const Error& cause, std::string_view prefix);

// Any text built from a fmt format, with `cause` kept as the cause. The
// format must mention the cause itself where its text belongs, e.g.
//   Wrapf(err, "failed to write optimized index: {} {}", tmp, err)
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), ErrorKind::Other, cause);
}

// An error from errno of a failed system call: "op: strerror".
Error SysError(std::string_view op, int err);

// The errors every stream reader and the contexts share.
const Error& EndOfStream();       // "end of stream"
const Error& UnexpectedEnd();     // "stream ended early"
const Error& Cancelled();         // "cancelled"
const Error& DeadlineExceeded();  // "deadline passed"

// Result<T>: a value or an error (std::expected is C++23).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success, or an error. Default-constructed is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  Result(std::optional<Error> error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Hands a failure of a Status- or Result-returning call to the caller.
#define BASE_RETURN_IF_ERROR(expr)                 \
  do {                                             \
    auto base_status_ = (expr);                    \
    if (!base_status_.ok()) return base_status_.error(); \
  } while (0)
