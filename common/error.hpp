// Error values and results.
//
// Every operation that can fail returns Result<T> (std::expected<T, Error>). An Error carries the
// full message text the way it is shown to a user ("launch: no server source at /x") and, when it
// wraps another error, that cause, so callers can still ask what lies underneath (cause(),
// sysErrno()).
// An Error may also carry the errno of the system call that produced it.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kessimbar::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // "context: cause" — the way an error is wrapped with a lower-case context prefix.
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(fmt::format("{}: {}", context, cause.message()));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // A message written in full by the caller that still keeps `cause` underneath
  // (for texts such as "gzip /x.tar.gz: unexpected EOF" where the cause's text is already in it).
  static Error wrapWithMessage(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // An error from a failed system call: "<what>: <strerror(err)>".
  static Error fromErrno(std::string_view what, int err) {
    return Error(fmt::format("{}: {}", what, errnoText(err)), err);
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The errno of this error or of the first error in its cause chain that has one; 0 if none.
  int sysErrno() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->errno_ != 0) return e->errno_;
    }
    return 0;
  }
  bool isNotExist() const { return sysErrno() == ENOENT; }

  // The text strerror gives for an errno, in the short form Go prints
  // ("no such file or directory").
  static std::string errnoText(int err);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// fail("text") / fail(error): the unexpected side of a Result, for `return fail(...)`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(context, cause));
}

}  // namespace kessimbar::common
