/*
 * Reads, changes and writes the settings file under one mutex. The public operations take the lock
 * once and then use the private Locked helpers, which expect it to be held; std::mutex is not
 * recursive, so a helper must not call a locking operation. A change loads the whole record,
 * alters one value and saves the record again. Loading can write too: when the file is missing, it
 * creates one with the defaults.
 */
#include "settings/settings_service.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "deployment_config.hpp"
#include "logger/kelvoran_logger.hpp"
#include "platform/file.hpp"
#include "platform/home_directory.hpp"

namespace kelvoran::settings {
namespace fs = std::filesystem;
using logger::Log;

namespace {

// One lock for every instance: they all share the one file.
std::mutex& FileLock() {
  // A function-local static is built on first use, and the language makes that thread-safe.
  static std::mutex mu;
  return mu;
}

const Error kNoPath("failed to determine settings file path");

Result<Token> ParseTokenText(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::Wrap("failed to parse token: ", Error(e.what()));
  }
  auto token = TokenFromJson(parsed);
  if (!token.ok()) return Error::Wrap("failed to parse token: ", token.error());
  return token;
}

std::string Dump(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Creates the directory as a side effect, so even a read can make it. Failures are logged here and
// come back as an empty path, which the Locked helpers turn into kNoPath.
fs::path SettingsService::SettingsFilePath() {
  auto home = platform::UserHomeDirectory();
  if (!home.ok()) {
    Log().Info("Error getting user home directory: " + home.error().Message());
    return {};
  }
  const fs::path dir = *home / ".kelvoran";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      Log().Info("Error creating settings directory: mkdir " + dir.string() + ": " + ec.message());
      return {};
    }
    // create_directories is subject to the umask, so the mode of a new directory is set
    // explicitly. A directory that was already there is not touched.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return dir / "settings.json";
}

Result<Settings> SettingsService::LoadLocked() const {
  const fs::path path = SettingsFilePath();
  if (path.empty()) return kNoPath;

  auto data = platform::ReadFile(path);
  if (!data.ok()) {
    // Only a missing file leads to the defaults. Another failure, such as denied permission, is
    // returned, so that the defaults do not replace settings that exist but could not be read.
    if (data.error().Code() != std::errc::no_such_file_or_directory) {
      return Error::Wrap("error reading settings file: ", data.error());
    }
    Settings defaults;
    defaults.BaseDomain = std::string(deployment::kDefaultBaseDomain);
    defaults.Scheme = std::string(deployment::kDefaultScheme);
    defaults.InitializeDefaults();
    if (auto saved = SaveLocked(defaults); !saved.ok()) {
      return Error::Wrap("failed to save default settings: ", saved.error());
    }
    return defaults;
  }

  auto loaded = Settings::FromFileText(*data);
  if (!loaded.ok()) return Error::Wrap("error parsing settings file: ", loaded.error());

  Settings& settings = *loaded;
  Log().Info("Loaded settings from file: " + settings.Describe());
  // Without a base domain the server addresses would have no host, so the derived fields stay
  // empty. A file holding just {} therefore loads successfully with all of them empty.
  if (!settings.BaseDomain.empty()) settings.InitializeDefaults();
  return loaded;
}

Status SettingsService::SaveLocked(const Settings& settings) const {
  const fs::path path = SettingsFilePath();
  if (path.empty()) return kNoPath;
  // The text comes from the record alone, so keys that the reader ignored are not carried over
  // into the new file.
  if (auto written = platform::WriteFileAtomically(path, settings.ToFileText()); !written.ok()) {
    return Error::Wrap("error writing settings file: ", written.error());
  }
  return {};
}

Status SettingsService::DeleteLocked() const {
  const fs::path path = SettingsFilePath();
  if (path.empty()) return kNoPath;
  std::error_code ec;
  // Looks at the path itself without following a link, so a link whose target is gone is still
  // found and removed.
  const auto status = fs::symlink_status(path, ec);
  // Tested before ec, because a missing file may set ec as well, and here it means there is
  // nothing to delete.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) {
    return Error::Wrap("error checking if settings file exists: ", Error("stat " + path.string() + ": " + ec.message(), ec));
  }
  // remove returns false with no error when the file vanished after the check above; that counts
  // as deleted.
  if (!fs::remove(path, ec) && ec) {
    return Error::Wrap("error deleting settings file: ", Error("remove " + path.string() + ": " + ec.message(), ec));
  }
  return {};
}

Result<Settings> SettingsService::LoadAllSettings() const {
  std::lock_guard lock(FileLock());
  return LoadLocked();
}

Status SettingsService::SaveSettings(const Settings& settings) const {
  std::lock_guard lock(FileLock());
  return SaveLocked(settings);
}

// Token and hotkeys come back as single-line JSON, or as an empty string when absent. The scheme
// and base domain come back as plain text without quotes.
Result<std::string> SettingsService::GetSetting(std::string_view key) const {
  std::lock_guard lock(FileLock());
  auto loaded = LoadLocked();
  if (!loaded.ok()) return Error::Wrap("error loading settings: ", loaded.error());
  const Settings& s = *loaded;
  if (key == "token") {
    if (!s.Token) return std::string();
    try {
      return Dump(TokenToJson(*s.Token), -1);
    } catch (const nlohmann::json::exception& e) {
      return Error::Wrap("failed to serialize token: ", Error(e.what()));
    }
  }
  if (key == "scheme") return s.Scheme;
  if (key == "hotkeys") {
    if (!s.Hotkeys) return std::string();
    try {
      return Dump(*s.Hotkeys, -1);
    } catch (const nlohmann::json::exception& e) {
      return Error::Wrap("failed to serialize hotkeys: ", Error(e.what()));
    }
  }
  if (key == "baseDomain") return s.BaseDomain;
  return Error("unsupported setting key: " + std::string(key));
}

// Every value is checked before SaveLocked at the end, so a refused key or value returns early and
// leaves the stored settings as loaded.
Status SettingsService::SetSetting(std::string_view key, const nlohmann::json& value) const {
  std::lock_guard lock(FileLock());
  auto loaded = LoadLocked();
  if (!loaded.ok()) return Error::Wrap("error loading settings: ", loaded.error());
  Settings& s = *loaded;

  if (key == "token") {
    // A string is taken as JSON text, and an empty one removes the token. Other values are dumped
    // and parsed the same way, so null does not remove the token: it becomes "null" and stores a
    // record with empty fields.
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) {
        s.Token.reset();
      } else {
        auto token = ParseTokenText(text);
        if (!token.ok()) return token.error();
        s.Token = std::move(*token);
      }
    } else {
      std::string text;
      try {
        // Strict makes text that is not UTF-8 an error here, instead of storing a token with
        // altered characters.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      } catch (const nlohmann::json::exception& e) {
        return Error::Wrap("failed to marshal token: ", Error(e.what()));
      }
      auto token = ParseTokenText(text);
      if (!token.ok()) return token.error();
      s.Token = std::move(*token);
    }
  } else if (key == "scheme") {
    if (!value.is_string()) return Error("scheme must be a string");
    s.Scheme = value.get<std::string>();
    s.InitializeDefaults();
  } else if (key == "hotkeys") {
    // null removes the hotkeys. Other values may nest 63 levels, because the file's own object
    // around them is the 64th and last one allowed; a 64th level here would save but then fail to
    // load.
    if (value.is_null()) {
      s.Hotkeys.reset();
    } else {
      // Read as the file will be, inside its object, so that what is saved also loads.
      auto hotkeys = ParseSettingsJson(value.dump(), kMaxSettingsDepth - 1);
      if (!hotkeys.ok()) return Error::Wrap("hotkeys: ", hotkeys.error());
      s.Hotkeys = std::move(*hotkeys);
    }
  } else if (key == "baseDomain") {
    if (!value.is_string()) return Error("baseDomain must be a string");
    const auto& domain = value.get_ref<const std::string&>();
    // Compared while s.BaseDomain still holds the old domain. Setting the same domain again keeps
    // the token.
    if (domain != s.BaseDomain) {
      Log().Info("Домен изменился с " + s.BaseDomain + " на " + domain + ". Сбрасываю токен.");
      s.Token.reset();
    }
    s.BaseDomain = domain;
    s.InitializeDefaults();
  } else {
    return Error("unsupported setting key: " + std::string(key));
  }
  return SaveLocked(s);
}

// Any load failure leads to deletion, a read error as well as bad JSON, and the token and hotkeys
// go with the file. The next load then writes the defaults. The lock is held throughout, so no
// save through this class can slip in between the failed load and the deletion.
void SettingsService::CheckOrDeleteSettings() const {
  std::lock_guard lock(FileLock());
  auto loaded = LoadLocked();
  if (loaded.ok()) return;
  Log().Error("Ошибка загрузки настроек. Удаляю файл настроек... Ошибка: " + loaded.error().Message());
  if (auto deleted = DeleteLocked(); !deleted.ok()) {
    Log().Error("Не удалось удалить файл настроек: " + deleted.error().Message());
  }
}

}  // namespace kelvoran::settings
