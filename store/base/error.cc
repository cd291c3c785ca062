/*
 * Builds errors as links of a chain: each link holds its own message, kind and errno and shares
 * ownership of the link it wraps. Wrapping adds a link in front, and the Is() lookups walk from
 * there to the innermost cause.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error::Error(std::string message, ErrorKind kind)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), kind, 0, nullptr})) {}

Error::Error(std::string message, ErrorKind kind, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), kind, 0, std::move(cause.rep_)})) {}

bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Compares addresses: copies of one Error match, two errors built alike do not.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Error::Root() const {
  std::shared_ptr<const Rep> r = rep_;
  while (r->cause) r = r->cause;
  return Error(r);
}

Error Error::WithErrno(int err) const {
  // Other Error values may share this link, so the errno goes into a copy, which is no longer the
  // same value to Is(target).
  auto rep = std::make_shared<Rep>(*rep_);
  rep->sys_errno = err;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  // Kind() of the result is Other and its Errno() is 0; the cause's kind is found by Is().
  return Error(fmt::format("{}: {}", prefix, cause.Message()), ErrorKind::Other, cause);
}

Error SysError(std::string_view op, int err) {
  ErrorKind kind = ErrorKind::IO;
  if (err == ENOENT) kind = ErrorKind::NotFound;
  if (err == EEXIST) kind = ErrorKind::Exists;
  if (err == EINVAL) kind = ErrorKind::InvalidArgument;
  return Error(fmt::format("{}: {}", op, std::strerror(err)), kind).WithErrno(err);
}

const Error& EndOfStream() {
  static const Error e("end of stream", ErrorKind::EndOfStream);
  return e;
}
const Error& UnexpectedEnd() {
  static const Error e("stream ended early", ErrorKind::UnexpectedEnd);
  return e;
}
const Error& Cancelled() {
  static const Error e("cancelled", ErrorKind::Cancelled);
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e("deadline passed", ErrorKind::DeadlineExceeded);
  return e;
}

}  // namespace base
