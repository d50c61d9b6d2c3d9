#include "shell/navigation.hpp"

#include <algorithm>
#include <cctype>

namespace kelvoran::shell {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

NavigationVerdict JudgeNavigation(std::string_view address) {
  // The origin must end right there: "kelvoran-app://main.evil/" or "…://main@x/" are not ours.
  if (StartsWithNoCase(address, kAppOrigin)) {
    const std::string_view rest = address.substr(kAppOrigin.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return NavigationVerdict::kShow;
    return NavigationVerdict::kRefuse;
  }
  // An inline frame's own document: no address to load, and its origin is the app's or none.
  if (address == "about:srcdoc") return NavigationVerdict::kShow;
  if (StartsWithNoCase(address, "https://") || StartsWithNoCase(address, "http://")) return NavigationVerdict::kOpenInBrowser;
  return NavigationVerdict::kRefuse;
}

std::string AddressForLog(std::string_view address) {
  return std::string(address.substr(0, address.find_first_of("?#")));
}

}  // namespace kelvoran::shell
