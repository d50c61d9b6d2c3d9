/*
 * Keeps installed models as folders under one root, with the folders themselves as the only
 * record: each lookup reads the disk again and nothing is cached. A folder counts as a model only
 * if its name, manifest and four files agree; others are passed over without an error. Changes are
 * made by renaming whole folders, so a reader finds a complete model or none. Old folders are
 * taken out of the root's names first and deleted afterwards.
 */
#include "speech_models/model_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/file.hpp"
#include "platform/home_directory.hpp"
#include "platform/random.hpp"

namespace kelvoran::speech_models {
namespace fs = std::filesystem;

namespace {

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  // The status is that of the path itself, so a symbolic link does not count even when it leads to
  // a file. A missing path simply gives false.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool HasModelFiles(const fs::path& folder, const ModelFiles& files) {
  return IsRegularFile(folder / files.encoder) && IsRegularFile(folder / files.decoder) &&
         IsRegularFile(folder / files.joiner) && IsRegularFile(folder / files.tokens);
}

// The model in `folder`, when its manifest reads, names the folder, and its four files exist.
std::optional<InstalledModel> Load(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  auto text = platform::ReadFile(folder / kManifestFile);
  if (!text.ok()) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, so a damaged manifest hides one
  // model and does not end the whole listing.
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  auto manifest = ManifestFromJson(json);
  // A folder that was renamed or copied by hand no longer matches its manifest and is not a model.
  // This is what lets Find trust the folder's name alone.
  if (!manifest.ok() || manifest->name != folder.filename().string()) return std::nullopt;
  if (!HasModelFiles(folder, manifest->files)) return std::nullopt;
  return InstalledModel{folder, std::move(*manifest)};
}

// "ru-RU", "ru_RU", "RU" → "ru".
std::string LanguageCode(std::string_view language) {
  std::string code;
  for (const char c : language) {
    if (c == '-' || c == '_') break;
    code.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return code;
}

// A fresh name under `dir` for a folder on its way out.
Result<fs::path> AsideName(const fs::path& dir, std::string_view what, std::string_view name) {
  auto suffix = platform::RandomHex(6);
  if (!suffix.ok()) return suffix.error();
  // Callers pass a `what` that starts with a dot, which IsValidModelName refuses; ClearLeftovers
  // knows these folders by the same prefix.
  return dir / (std::string(what) + "-" + std::string(name) + "-" + *suffix);
}

}  // namespace

ModelStore::ModelStore(fs::path root) : root_(std::move(root)) {}

std::vector<InstalledModel> ModelStore::List() const {
  std::vector<InstalledModel> models;
  std::error_code ec;
  // A root that does not exist yet sets the error code and gives an empty list.
  fs::directory_iterator it(root_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsValidModelName(name)) continue;  // the hidden work folders among them
    if (auto model = Load(it->path())) models.push_back(std::move(*model));
  }
  std::sort(models.begin(), models.end(),
            [](const InstalledModel& a, const InstalledModel& b) { return a.manifest.name < b.manifest.name; });
  return models;
}

std::optional<InstalledModel> ModelStore::Find(std::string_view name) const {
  // Checked before the name is joined to the root, so something like "../x" never becomes a path.
  if (!IsValidModelName(name)) return std::nullopt;
  return Load(root_ / std::string(name));
}

std::optional<InstalledModel> ModelStore::ForLanguage(std::string_view language) const {
  const std::string code = LanguageCode(language);
  if (code.empty()) return std::nullopt;
  // List is sorted by name, so among several models of one language the alphabetically first is
  // returned, the same one each time.
  for (auto& model : List()) {
    if (model.manifest.language == code) return std::move(model);
  }
  return std::nullopt;
}

Result<InstalledModel> ModelStore::Publish(const fs::path& prepared, const Manifest& manifest) {
  const std::string& name = manifest.name;
  if (!IsValidModelName(name)) return Error("publish: invalid model name \"" + name + "\"");
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(prepared, ec))) {
    return Error("publish " + name + ": " + prepared.string() + " is not a folder");
  }
  if (!HasModelFiles(prepared, manifest.files)) {
    return Error("publish " + name + ": the folder lacks one of the model's files");
  }
  // Written while the folder is still outside the root's names, because a folder that arrived
  // there without its manifest would not be listed.
  if (auto s = platform::WriteFileAtomically(prepared / kManifestFile, ManifestToJson(manifest).dump(2) + "\n");
      !s.ok()) {
    return Error::Wrap("publish " + name + ": ", s.error());
  }
  if (auto s = platform::MakePrivateDirectory(root_); !s.ok()) return Error::Wrap("publish " + name + ": ", s.error());
  fs::permissions(prepared, fs::perms::owner_all, fs::perm_options::replace, ec);

  const fs::path target = root_ / name;
  fs::rename(prepared, target, ec);  // in place at once when there was no model of the name
  if (!ec) return InstalledModel{target, manifest};
  // The rename failed although nothing stands at the target, so the cause is something else, and
  // the replacing steps below would not help.
  if (!fs::exists(fs::symlink_status(target))) return Error("publish " + name + ": rename: " + ec.message());

  // A model of this name is there: the new one takes its place in one step,
  // and the old one, now in the prepared folder's place, goes.
  if (platform::ExchangePaths(prepared, target).ok()) {
    // After the exchange `prepared` is the path of the old model. An error in deleting it is
    // ignored, since the new one is already in place.
    fs::remove_all(prepared, ec);
    return InstalledModel{target, manifest};
  }
  // A file system that cannot swap: the old one is moved aside first.
  if (auto s = platform::MakePrivateDirectory(StagingDir()); !s.ok()) {
    return Error::Wrap("publish " + name + ": ", s.error());
  }
  auto aside = AsideName(StagingDir(), ".replaced", name);
  if (!aside.ok()) return Error::Wrap("publish " + name + ": ", aside.error());
  // Between this rename and the next there is no model of the name, and a reader may find none for
  // a moment.
  fs::rename(target, *aside, ec);
  if (ec) return Error("publish " + name + ": cannot move the old model aside: " + ec.message());
  fs::rename(prepared, target, ec);
  if (ec) {
    // Saved first, because moving the old model back overwrites `ec` and the error should tell why
    // the new one could not be placed.
    const std::string why = ec.message();
    fs::rename(*aside, target, ec);  // the old one back
    return Error("publish " + name + ": rename: " + why);
  }
  // What cannot be deleted here stays under its ".replaced-" name until ClearLeftovers takes it at
  // the next install.
  fs::remove_all(*aside, ec);
  return InstalledModel{target, manifest};
}

Status ModelStore::Remove(std::string_view name) {
  if (!IsValidModelName(name)) return Error("invalid model name \"" + std::string(name) + "\"");
  const fs::path folder = root_ / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return Error("there is no model " + std::string(name));
  // Out of sight first: a half-deleted folder is never listed.
  if (auto s = platform::MakePrivateDirectory(StagingDir()); !s.ok()) {
    return Error::Wrap("remove " + std::string(name) + ": ", s.error());
  }
  auto aside = AsideName(StagingDir(), ".removed", name);
  if (!aside.ok()) return Error::Wrap("remove " + std::string(name) + ": ", aside.error());
  fs::rename(folder, *aside, ec);
  if (ec) return Error("remove " + std::string(name) + ": " + ec.message());
  // By now the model is gone from the root, so an error here means leftover files, not a model
  // still installed; the next install tries to clear them.
  fs::remove_all(*aside, ec);
  if (ec) return Error("remove " + std::string(name) + ": " + ec.message());
  return {};
}

std::optional<fs::path> ModelStore::Archive(const InstalledModel& model) const {
  // The name Install gives a kept archive. Without keep_archive there is no such file and the
  // result is empty.
  fs::path path = model.folder / (model.manifest.name + ".tar.bz2");
  if (!IsRegularFile(path)) return std::nullopt;
  return path;
}

fs::path DesktopModelRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored, as the XDG base directory rules ask, and so is an empty one,
  // whose first character is the closing zero.
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / "kelvoran" / "models";
  const char* home = std::getenv("HOME");
  fs::path base;
  if (home != nullptr && *home != '\0') {
    base = home;
  } else if (auto user = platform::UserHomeDirectory(); user.ok()) {
    base = *user;
  } else {
    // With no home directory known, the models go below the current working directory, so the
    // result depends on where the program was started.
    base = ".";
  }
  return base / ".local" / "share" / "kelvoran" / "models";
}

}  // namespace kelvoran::speech_models
