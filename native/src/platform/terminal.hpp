// Whether the program's standard streams reach a person at a terminal (so
// that a progress line may be redrawn in place) or a file or pipe.
#pragma once

namespace kelvoran::platform {

enum class StandardStream { kOutput, kError };

bool IsTerminal(StandardStream stream);

}  // namespace kelvoran::platform
