// What the window does with an address it is asked to show: only the app's own
// pages are shown in it; web addresses go to the user's browser; anything else
// (files, data, other schemes) is refused. An inline frame's own document
// (about:srcdoc) loads nothing and may be shown.
#pragma once

#include <string>
#include <string_view>

namespace kelvoran::shell {

inline constexpr std::string_view kAppScheme = "kelvoran-app";
inline constexpr std::string_view kAppOrigin = "kelvoran-app://main";
inline constexpr std::string_view kAppStartAddress = "kelvoran-app://main/";

enum class NavigationVerdict { kShow, kOpenInBrowser, kRefuse };

NavigationVerdict JudgeNavigation(std::string_view address);

// The address without its query and fragment, for the log: a query may carry a code or a key.
std::string AddressForLog(std::string_view address);

}  // namespace kelvoran::shell
