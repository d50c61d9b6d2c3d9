// Error values: a message plus an optional cause. Wrapping keeps the cause and
// builds the caller-facing text from a context prefix, so that
// Wrap("error loading settings: ", e) reads "error loading settings: <e>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvoran {

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});

  // The full text of this error, the causes' texts included.
  const std::string& Message() const noexcept { return message_; }
  // The error code of this error or, when it has none, of the first cause that has one.
  std::error_code Code() const noexcept;
  // The wrapped error, or nullptr at the end of the chain.
  const Error* Cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const noexcept;

  // A new error whose text is `context` followed by the cause's text.
  static Error Wrap(std::string_view context, Error cause);
  // An error for a failed system call: `context` followed by strerror(errnum).
  static Error FromErrno(std::string_view context, int errnum);

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace kelvoran
