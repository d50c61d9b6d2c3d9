/*
 * Builds errors and walks their chains of causes. Wrap nests one error behind another, and Code
 * and Root follow those links inward.
 */
#include "core/error.hpp"

#include <cstring>

namespace kelvoran {

Error::Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

std::error_code Error::Code() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

const Error& Error::Root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  // Reads the cause's text before the next line moves the cause away. That text already includes
  // the deeper ones, so one concatenation gives the whole message. The wrapper gets no code of its
  // own, so Code() finds the cause's.
  Error wrapped(std::string(context) + cause.message_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::FromErrno(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(context) + text, std::error_code(errnum, std::generic_category()));
}

}  // namespace kelvoran
