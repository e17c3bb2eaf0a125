// Error wrapping and joining.
#include "base/error.h"

namespace base {

// Builds errors that carry a shared copy of their cause; Kind and Code walk from the outermost
// error down these links and return the first value that is set.
Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg += '\n';
    msg += errors[i].message_;
  }
  Error e(std::move(msg));
  // Only the first error becomes the cause, so Kind and Code do not see the others.
  if (!errors.empty()) e.cause_ = std::make_shared<const Error>(errors.front());
  return e;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  return ErrorKind::Other;
}

int Error::Code() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_ != 0) return e->code_;
  return 0;
}

}  // namespace base
