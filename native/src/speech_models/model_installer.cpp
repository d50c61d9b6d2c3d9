/*
 * Takes one model from a source to the store in a fixed order: check the request, fetch, hash,
 * unpack into a staging folder, find the model's files, run the caller's check, publish. Each step
 * relies on the one before it, and the store sees the model only in the last one. Failures return
 * early through two local helpers: one logs the outcome, the other first clears what the later
 * steps have staged. Progress from the steps goes through one reporter, which thins out the
 * updates.
 */
#include "speech_models/model_installer.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "logger/kelvoran_logger.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"
#include "speech_models/archive_download.hpp"
#include "speech_models/model_archive.hpp"
#include "speech_models/sha256.hpp"

namespace kelvoran::speech_models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool IsAddress(const std::string& location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

// An address as the log may show it: no user, no query, no fragment.
std::string ForLog(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    const auto host_start = scheme_end + 3;
    const auto path = shown.find('/', host_start);
    const auto at = shown.rfind('@', path == std::string::npos ? shown.size() : path);
    if (at != std::string::npos && at >= host_start) shown.erase(host_start, at + 1 - host_start);
  }
  return shown;
}

// Changes ASCII capitals only and does not depend on the locale; other bytes, such as those of
// UTF-8 letters, stay as they are.
std::string Lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Reports progress a few times a second at most; every change of stage, and
// the end of each stage (all of it done), at once.
class Reporter {
 public:
  explicit Reporter(const ProgressFunc& progress) : progress_(progress) {}

  void Stage(InstallProgress::Stage stage, std::uint64_t done, std::uint64_t total) {
    InstallProgress p;
    p.stage = stage;
    p.done = done;
    p.total = total;
    Send(p, true);
  }
  void Update(const InstallProgress& p) { Send(p, false); }
  // The stage's last word: all of it done.
  void Complete(InstallProgress::Stage stage, std::uint64_t size) {
    InstallProgress p;
    p.stage = stage;
    p.done = size;
    p.total = size;
    p.seconds_left = 0.0;
    Send(p, true);
  }

 private:
  void Send(const InstallProgress& p, bool always) {
    if (!progress_) return;
    const auto now = Clock::now();
    // Dropped only when the stage is unchanged and less than 200 ms have passed since the last
    // report sent. A dropped update is not kept for later, which is why the end of a stage is sent
    // through Complete.
    if (!always && p.stage == last_stage_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    last_stage_ = p.stage;
    progress_(p);
  }

  // Held by reference, so the function must outlive the reporter; in Install both last for the
  // call.
  const ProgressFunc& progress_;
  Clock::time_point last_{};
  InstallProgress::Stage last_stage_ = InstallProgress::Stage::kDone;
};

// The four file roles: those the manifest names must be in the folder; the
// missing ones are found by their names (int8 variants preferred).
Result<ModelFiles> FindModelFiles(const fs::path& folder, const ModelFiles& given) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return Error("cannot list the model's files: " + ec.message());
  // The order in which a directory is listed is unspecified; sorting makes the choice below the
  // same on each run.
  std::sort(names.begin(), names.end());
  const auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  const auto find = [&](const std::string& role, const std::string& given_name) -> Result<std::string> {
    if (!given_name.empty()) {
      if (!has(given_name)) return Error("the archive has no " + given_name);
      return given_name;
    }
    if (role == "tokens") {
      if (!has("tokens.txt")) return Error("the archive has no tokens.txt");
      return std::string("tokens.txt");
    }
    std::string best;
    for (const auto& name : names) {
      if (!name.starts_with(role) || !name.ends_with(".onnx")) continue;
      const bool int8 = name.find("int8") != std::string::npos;
      // The first match is taken, and is replaced only by an int8 name when it is not one itself.
      // From encoder-a.onnx, encoder-b.int8.onnx and encoder-c.int8.onnx the choice goes a, then
      // b, and stays at b.
      if (best.empty() || (int8 && best.find("int8") == std::string::npos)) best = name;
    }
    if (best.empty()) return Error("the archive has no " + role + " (" + role + "*.onnx)");
    return best;
  };
  ModelFiles files;
  // The references point into `given` and `files`, so writing through `out` fills the result
  // directly. The first role not found ends the search with its error.
  struct Role {
    const char* role;
    const std::string& given;
    std::string& out;
  };
  for (const Role& r : {Role{"encoder", given.encoder, files.encoder}, Role{"decoder", given.decoder, files.decoder},
                        Role{"joiner", given.joiner, files.joiner}, Role{"tokens", given.tokens, files.tokens}}) {
    auto found = find(r.role, r.given);
    if (!found.ok()) return found.error();
    r.out = std::move(*found);
  }
  return files;
}

// What an interrupted process left in the staging area: folders on their way
// out (removed or replaced models) at once, unpacked models after a day (a
// younger one may be another install's, under way).
void ClearLeftovers(const fs::path& staging) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A staging folder that does not exist yet sets the error code, and the loop does nothing.
  // Errors are not reported: clearing up must not stop an install.
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    // These prefixes are the ones ModelStore gives to folders it moves aside, and "install-" below
    // is the one Install uses; a change in one place must be made in the other.
    const bool aside = name.starts_with(".removed-") || name.starts_with(".replaced-");
    const bool stale_install =
        name.starts_with("install-") && now - it->last_write_time(ignored) > std::chrono::hours(24);
    if (aside || stale_install) fs::remove_all(it->path(), ignored);
  }
}

InstallOutcome Failure(InstallFailure failure, std::string message) {
  InstallOutcome out;
  out.failure = failure;
  out.message = std::move(message);
  return out;
}

}  // namespace

// The store is kept by reference and must outlive the installer; the check and the options are the
// installer's own.
ModelInstaller::ModelInstaller(ModelStore& store, ModelCheck check, InstallOptions options)
    : store_(store), check_(std::move(check)), options_(options) {}

InstallOutcome ModelInstaller::Install(const InstallSource& source, const ProgressFunc& progress,
                                       std::stop_token cancel) {
  auto& log = logger::Log();
  const bool remote = IsAddress(source.location);
  const std::string shown = remote ? ForLog(source.location) : source.location;
  // The returns of Install pass through here, directly or by way of `fail`, so one call writes one
  // outcome to the log. Being cancelled is logged as information, not as a warning.
  const auto finish = [&](InstallOutcome out) {
    auto entry = log.WithFields({{"source", shown}});
    if (out.ok()) {
      entry.WithFields({{"name", out.model->manifest.name}, {"folder", out.model->folder.string()}})
          .Info("speech model installed");
    } else if (out.failure == InstallFailure::kCancelled) {
      entry.Info("speech model installation cancelled");
    } else {
      entry.WithFields({{"reason", out.message}}).Warning("speech model installation failed");
    }
    return out;
  };
  Reporter report(progress);

  // What can be refused before anything is fetched.
  std::string expected;
  if (source.sha256) {
    // Lowercased first, so a sum typed in capitals is accepted and compares equal to the computed
    // one. The check matters for more than the comparison: the sum becomes part of a file name
    // below, and 64 hex digits cannot hold a path separator.
    expected = Lowercase(*source.sha256);
    if (!IsSha256Hex(expected)) return finish(Failure(InstallFailure::kBadSource, "not a SHA-256: " + *source.sha256));
  }
  if (remote && expected.empty()) {
    return finish(Failure(InstallFailure::kBadSource, "an address needs the archive's SHA-256"));
  }
  {
    Manifest probe = source.manifest;
    if (probe.name.empty()) probe.name = "probe";
    probe.files = {"e", "d", "j", "t"};
    if (auto checked = ManifestFromJson(ManifestToJson(probe)); !checked.ok()) {
      return finish(Failure(InstallFailure::kBadSource, checked.error().Message()));
    }
  }

  ClearLeftovers(store_.StagingDir());

  // The archive: downloaded (resumably), or a local file read where it is.
  fs::path archive;
  if (remote) {
    if (auto s = platform::MakePrivateDirectory(store_.DownloadsDir()); !s.ok()) {
      return finish(Failure(InstallFailure::kDisk, s.error().Message()));
    }
    // Named by the expected sum, so a later attempt for the same archive finds the partial file
    // whatever its address, and a different archive never continues it.
    archive = store_.DownloadsDir() / (expected + ".part");
    report.Stage(InstallProgress::Stage::kDownloading, 0, source.manifest.archive_size);
    DownloadLimits limits;
    // Packed, a model is smaller than unpacked; the catalogue's size is not
    // trusted as a limit (a republished archive may differ: the sum decides).
    limits.max_bytes = options_.max_unpacked_bytes;
    auto got = DownloadArchive(
        source.location, archive, source.manifest.archive_size,
        [&](const DownloadProgress& d) {
          InstallProgress p;
          p.stage = InstallProgress::Stage::kDownloading;
          p.done = d.received;
          p.total = d.total;
          p.bytes_per_second = d.bytes_per_second;
          p.seconds_left = d.seconds_left;
          report.Update(p);
        },
        cancel, limits);
    // Only this failure removes the partial file; after a network error or a cancel it stays for
    // the next attempt.
    if (got.failure == InstallFailure::kTooLarge) {
      std::error_code ignored;
      fs::remove(archive, ignored);  // not worth resuming
    }
    if (!got.ok()) return finish(Failure(got.failure, got.message));
    report.Complete(InstallProgress::Stage::kDownloading, got.size);
  } else {
    archive = source.location.starts_with("file://") ? fs::path(source.location.substr(7)) : fs::path(source.location);
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec)) {
      return finish(Failure(InstallFailure::kBadSource, "no such file: " + archive.string()));
    }
  }
  // A downloaded archive that turns out wrong goes: resuming it would be pointless.
  const auto drop_download = [&] {
    std::error_code ec;
    // A local archive belongs to the caller and is left where it is.
    if (remote) fs::remove(archive, ec);
  };
  std::error_code ec;
  // The size found on disk, not the one the catalogue states; it serves as the total for the next
  // stages and goes into the manifest.
  const std::uint64_t archive_size = fs::file_size(archive, ec);
  if (ec) return finish(Failure(remote ? InstallFailure::kDisk : InstallFailure::kBadSource, ec.message()));

  // Checked whole before anything is unpacked.
  report.Stage(InstallProgress::Stage::kVerifying, 0, archive_size);
  auto sum = Sha256OfFile(archive, cancel, [&](std::uint64_t read) {
    InstallProgress p;
    p.stage = InstallProgress::Stage::kVerifying;
    p.done = read;
    p.total = archive_size;
    report.Update(p);
  });
  // Looked at before the sum's own error, so that a hash stopped half-way is reported as cancelled
  // and not as a disk or source failure.
  if (cancel.stop_requested()) return finish(Failure(InstallFailure::kCancelled, "cancelled"));
  if (!sum.ok()) {
    return finish(Failure(remote ? InstallFailure::kDisk : InstallFailure::kBadSource, sum.error().Message()));
  }
  report.Complete(InstallProgress::Stage::kVerifying, archive_size);
  // A local file given without a sum is not compared with anything; its computed sum is only
  // recorded in the manifest.
  if (!expected.empty() && *sum != expected) {
    drop_download();
    return finish(Failure(InstallFailure::kChecksum, "checksum mismatch: expected " + expected + ", got " + *sum));
  }

  // Unpacked into a fresh folder of the staging area.
  if (auto s = platform::MakePrivateDirectory(store_.StagingDir()); !s.ok()) {
    return finish(Failure(InstallFailure::kDisk, s.error().Message()));
  }
  // A random suffix gives installs running side by side separate folders, and meets the unpacker's
  // demand for a destination that does not exist. Its other demand, an existing parent, is met
  // just above.
  auto suffix = platform::RandomHex(8);
  if (!suffix.ok()) return finish(Failure(InstallFailure::kDisk, suffix.error().Message()));
  const fs::path staged = store_.StagingDir() / ("install-" + *suffix);
  report.Stage(InstallProgress::Stage::kUnpacking, 0, archive_size);
  auto unpacked = UnpackModelArchive(archive, staged, options_.max_unpacked_bytes, cancel, [&](std::uint64_t read) {
    InstallProgress p;
    p.stage = InstallProgress::Stage::kUnpacking;
    p.done = read;
    p.total = archive_size;
    report.Update(p);
  });
  if (!unpacked.ok()) {
    // A cancelled unpacking keeps the downloaded archive, whose sum has already matched, so the
    // next attempt need not fetch it again.
    if (unpacked.failure != InstallFailure::kCancelled) drop_download();
    return finish(Failure(unpacked.failure, unpacked.message));
  }
  report.Complete(InstallProgress::Stage::kUnpacking, archive_size);
  // From here on a failure takes the staged folder away.
  const auto fail = [&](InstallFailure failure, std::string message) {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    if (failure != InstallFailure::kCancelled) drop_download();
    return finish(Failure(failure, std::move(message)));
  };

  Manifest manifest = source.manifest;
  // Only the case is adapted: a top folder "Model-RU" gives "model-ru", while one with a space in
  // its name is refused below and needs a name from the caller.
  if (manifest.name.empty()) manifest.name = Lowercase(unpacked.top_folder);
  if (!IsValidModelName(manifest.name)) {
    return fail(InstallFailure::kBadSource, "the archive's folder \"" + unpacked.top_folder +
                                                "\" is not a valid model name; give the model a name");
  }
  auto files = FindModelFiles(staged, manifest.files);
  if (!files.ok()) return fail(InstallFailure::kBadModel, files.error().Message());
  manifest.files = std::move(*files);
  if (manifest.origin.empty()) manifest.origin = remote ? source.location : archive.filename().string();
  // The measured values replace those the source came with, so the manifest describes the archive
  // really unpacked.
  manifest.archive_sha256 = *sum;
  manifest.archive_size = archive_size;

  if (cancel.stop_requested()) return fail(InstallFailure::kCancelled, "cancelled");
  report.Stage(InstallProgress::Stage::kChecking, 0, 0);
  if (check_) {
    // The check sees the model at its staging path, which is gone after publishing, so it must not
    // keep that path for later use.
    if (auto s = check_(InstalledModel{staged, manifest}); !s.ok()) {
      return fail(InstallFailure::kBadModel, "the model check refused the model: " + s.error().Message());
    }
  }
  // The check may take long, and a cancel that came during it takes effect here. This is the last
  // look at the token: from here on the install either finishes or fails.
  if (cancel.stop_requested()) return fail(InstallFailure::kCancelled, "cancelled");

  // Put into the staged folder before publishing, so model and archive appear in the store
  // together. A download is moved, while the caller's own file is copied and stays.
  // ModelStore::Archive looks for exactly this name.
  if (options_.keep_archive) {
    const fs::path kept = staged / (manifest.name + ".tar.bz2");
    if (remote) {
      fs::rename(archive, kept, ec);
    } else {
      fs::copy_file(archive, kept, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return fail(InstallFailure::kDisk, "cannot keep the archive: " + ec.message());
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  auto published = store_.Publish(staged, manifest);
  if (!published.ok()) return fail(InstallFailure::kDisk, published.error().Message());
  // When the archive is kept, a download has already been moved into the model's folder and there
  // is nothing left to drop.
  if (!options_.keep_archive) drop_download();
  report.Stage(InstallProgress::Stage::kDone, archive_size, archive_size);
  InstallOutcome out;
  out.model = std::move(*published);
  return finish(std::move(out));
}

}  // namespace kelvoran::speech_models
