// Opens an address in the user's web browser (xdg-open, which honours $BROWSER).
#pragma once

#include <string>

#include "core/result.hpp"

namespace kelvoran::platform {

// Starts the opener and returns without waiting for the browser.
Status OpenInSystemBrowser(const std::string& url);

}  // namespace kelvoran::platform
