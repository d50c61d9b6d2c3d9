/*
 * Asks isatty about standard output for kOutput, standard error for anything else.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace kelvoran::platform {

bool IsTerminal(StandardStream stream) {
  return ::isatty(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace kelvoran::platform
