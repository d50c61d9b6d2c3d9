// libFuzzer target: reading settings.json. Any bytes either load into a
// settings record or give an error with a message, never a crash or a hang;
// a record that loads is written back as the file would be, and that text
// loads again into an equal record and is written back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace {

using kelvoran::settings::Settings;

bool SameStoredFields(const Settings& a, const Settings& b) {
  return a.BaseDomain == b.BaseDomain && a.Scheme == b.Scheme && a.Token == b.Token && a.Hotkeys == b.Hotkeys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = Settings::FromFileText(text);
  if (!loaded.ok()) {
    if (loaded.error().Message().empty()) __builtin_trap();
    return 0;
  }
  // What loading does besides: the log line and the derived fields.
  (void)loaded->Describe();
  if (!loaded->BaseDomain.empty()) loaded->InitializeDefaults();

  const std::string written = loaded->ToFileText();
  auto again = Settings::FromFileText(written);
  if (!again.ok() || !SameStoredFields(*loaded, *again)) __builtin_trap();
  if (again->ToFileText() != written) __builtin_trap();
  return 0;
}
