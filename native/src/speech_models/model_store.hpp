// ModelStore: the speech models a program has installed, one folder per model
// under one root, each with its manifest. Work in progress lives in hidden
// folders beside them (".staging", ".downloads") and is never listed: a model
// appears only once its folder has been renamed into place, whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "speech_models/model_manifest.hpp"

namespace kelvoran::speech_models {

struct InstalledModel {
  std::filesystem::path folder;
  Manifest manifest;
  std::filesystem::path File(const std::string& name) const { return folder / name; }
};

class ModelStore {
 public:
  explicit ModelStore(std::filesystem::path root);
  const std::filesystem::path& Root() const { return root_; }

  // The complete models (a readable manifest whose four files exist), by name.
  // A missing root is an empty store.
  std::vector<InstalledModel> List() const;
  std::optional<InstalledModel> Find(std::string_view name) const;
  // The first model (by name) for a language code ("ru"; "ru-RU" and "ru_RU" are
  // taken as "ru"), else none.
  std::optional<InstalledModel> ForLanguage(std::string_view language) const;

  // Puts a prepared folder (under StagingDir(), holding the model's files and
  // no manifest yet) into place under the manifest's name: the manifest is
  // written into it, then the folder is renamed in, replacing a model of the
  // same name in one step. The root is created (0700) when missing.
  Result<InstalledModel> Publish(const std::filesystem::path& prepared, const Manifest& manifest);
  // Takes a model away (renamed out of sight first, then deleted). An unknown
  // name is an error.
  Status Remove(std::string_view name);

  // Where unpacking happens and where partial downloads wait to be resumed;
  // both on the root's file system, created on demand.
  std::filesystem::path StagingDir() const { return root_ / ".staging"; }
  std::filesystem::path DownloadsDir() const { return root_ / ".downloads"; }
  // The archive a model was installed from, when it was kept (the service
  // keeps it to serve it): "<folder>/<name>.tar.bz2".
  std::optional<std::filesystem::path> Archive(const InstalledModel& model) const;

 private:
  std::filesystem::path root_;
};

// The desktop program's store: $XDG_DATA_HOME/kelvoran/models, where that is
// unset or not absolute $HOME/.local/share/kelvoran/models.
std::filesystem::path DesktopModelRoot();

}  // namespace kelvoran::speech_models
