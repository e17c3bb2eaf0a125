// Error values with an optional wrapped cause, and Result<T>, the return type of every
// fallible operation. Nothing throws across a component boundary; errors are returned.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// What an error is, beyond its text, for callers that must tell errors apart.
enum class ErrorKind {
  Other,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: cause", keeping the cause attached (the "%w" form).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Joins several errors; the message is theirs joined by a newline.
  static Error Join(const std::vector<Error>& errors);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // The kind of this error or of the first cause in the chain that has one.
  ErrorKind Kind() const;
  // Numeric code carried by errors from a library (for example a SQLite result code); 0 when none.
  int Code() const;
  Error& WithCode(int code) {
    code_ = code;
    return *this;
  }

  bool IsCanceled() const { return Kind() == ErrorKind::Canceled; }
  bool IsDeadlineExceeded() const { return Kind() == ErrorKind::DeadlineExceeded; }
  bool IsContextError() const { return IsCanceled() || IsDeadlineExceeded(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(prefix, cause));
}
inline Status Ok() {
  return {};
}

}  // namespace base
