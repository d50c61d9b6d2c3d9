/*
 * Carries out the commands that install, list and remove speech models in a store under the data
 * directory. One entry point picks the command by its kind, and the result goes up as the exit
 * code. An install first settles its source (address, catalogue name or local file), lays the
 * command line's values over the manifest, then hands over to the installer with a progress
 * callback and a stop token. That callback either redraws a bar on a terminal or asks a small
 * stateful filter which updates deserve a plain line. Both share the same helpers for percent,
 * megabytes and durations.
 */
#include "model_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "audio/local_recognizer.hpp"
#include "platform/stop_signals.hpp"
#include "platform/terminal.hpp"
#include "speech_models/model_store.hpp"

namespace kelvoran::service {

namespace {

namespace fs = std::filesystem;
using speech_models::InstallProgress;
using Stage = InstallProgress::Stage;

int Fail(const std::string& message, int code = 1) {
  std::cerr << "kelvoran-service: " << message << "\n";
  return code;
}

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kDownloading: return "Downloading";
    case Stage::kVerifying: return "Verifying";
    case Stage::kUnpacking: return "Unpacking";
    case Stage::kChecking: return "Checking the model";
    case Stage::kDone: return "Done";
  }
  return "";
}

// Counts a megabyte as 1,000,000 bytes, so 24,100,000 gives "24.1".
std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string Duration(double seconds) {
  // Rounds to the nearest whole second before the unit is chosen, so 59.6 becomes 60 and prints "1
  // min 00 s", not "60 s". From an hour on the seconds are dropped: 3725 prints "1 h 02 min".
  const auto s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, (s % 3600) / 60);
  }
  return text;
}

// The share done in percent, or -1 when the total is not known.
int Percent(const InstallProgress& p) {
  // This also keeps the division below from dividing by zero.
  if (p.total == 0) return -1;
  // Rounds down and caps at 100: 12,100,000 of 24,100,000 gives 50, and more bytes than announced
  // still gives 100.
  return static_cast<int>(std::min<std::uint64_t>(100, p.done * 100 / p.total));
}

// "12.1 of 24.1 MB, 3.2 MB/s, 4 s left" (what is known of it).
std::string Amounts(const InstallProgress& p, const char* of) {
  std::string text = Megabytes(p.done) + (p.total > 0 ? of + Megabytes(p.total) : std::string()) + " MB";
  if (p.stage == Stage::kDownloading && p.bytes_per_second > 0) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.1f MB/s", p.bytes_per_second / 1e6);
    text += std::string(", ") + speed;
  }
  // An estimate is shown while bytes are still due; once done reaches the total, or the total is
  // 0, it is left out.
  if (p.stage == Stage::kDownloading && p.seconds_left && p.done < p.total) {
    text += ", " + Duration(*p.seconds_left) + " left";
  }
  return text;
}

// Progress on standard error: one line redrawn on a terminal, else plain lines.
class ProgressPrinter {
 public:
  ProgressPrinter() : terminal_(platform::IsTerminal(platform::StandardStream::kError)) {}

  void operator()(const InstallProgress& p) {
    if (!terminal_) {
      if (auto line = lines_.Line(p, std::chrono::steady_clock::now())) std::cerr << *line << "\n";
      return;
    }
    // Nothing is drawn for the end, so the last bar stays on its line until Finish() ends it.
    if (p.stage == Stage::kDone) return;
    // A new stage starts on its own line and the finished stage's bar stays visible above.
    // Clearing drawn_ keeps the new line from being padded against the old one.
    if (drawn_ > 0 && p.stage != stage_) {
      std::cerr << "\n";
      drawn_ = 0;
    }
    stage_ = p.stage;
    const std::string bar = ProgressBar(p);
    // The carriage return overwrites the line in place, and the spaces wipe what a longer text
    // left behind: after 60 characters, a text of 52 gets 8 spaces.
    std::cerr << "\r" << bar << std::string(drawn_ > bar.size() ? drawn_ - bar.size() : 0, ' ') << std::flush;
    drawn_ = bar.size();
  }

  // Ends a line left open on the terminal.
  void Finish() {
    if (terminal_ && drawn_ > 0) std::cerr << "\n";
    drawn_ = 0;
  }

 private:
  bool terminal_;
  ProgressLines lines_;
  Stage stage_ = Stage::kDone;
  std::size_t drawn_ = 0;
};

bool IsAddress(const std::string& text) { return text.starts_with("http://") || text.starts_with("https://"); }

int Install(const CommandLine& cl, speech_models::ModelStore& store) {
  speech_models::InstallSource source;
  const auto& catalogue = speech_models::BuiltInCatalogue();
  // Matched by exact name and tried before the file system, so a catalogue name wins over a local
  // file called the same; a path such as ./NAME reaches the file.
  const auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                                  [&](const auto& e) { return e.manifest.name == cl.model; });
  if (IsAddress(cl.model)) {
    if (!cl.sha256) return Fail("an address needs --sha256 (the archive's SHA-256)");
    source.location = cl.model;
    source.sha256 = cl.sha256;
  } else if (entry != catalogue.end()) {
    source.location = entry->url;
    source.manifest = entry->manifest;
    source.sha256 = cl.sha256.value_or(entry->manifest.archive_sha256);
    if (cl.sha256) source.manifest.archive_size = 0;  // another archive than the catalogue's
  } else {
    // With the error code overload a path that can't be examined counts as "no file" instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_regular_file(cl.model, ec)) {
      std::string names;
      for (const auto& e : catalogue) names += (names.empty() ? "" : ", ") + e.manifest.name;
      return Fail("no file " + cl.model + ", and no model of that name in the catalogue (" + names + ")");
    }
    source.location = fs::absolute(cl.model, ec).string();
    source.sha256 = cl.sha256;
  }
  speech_models::Manifest& m = source.manifest;
  // An empty value means the flag was not given and keeps what the catalogue entry set. The
  // language falls back to "ru" when neither gives one.
  if (!cl.name.empty()) m.name = cl.name;
  if (!cl.language.empty()) m.language = cl.language;
  if (m.language.empty()) m.language = "ru";
  if (!cl.model_type.empty()) m.model_type = cl.model_type;
  if (!cl.title.empty()) m.title = cl.title;
  if (!cl.licence.empty()) m.licence = cl.licence;

  // Ctrl+C stops the download and keeps what came, for the next attempt.
  auto cancel = std::make_shared<std::stop_source>();
  // The thread is detached and may still be waiting when this function returns, so it shares
  // ownership of the stop source instead of referring to a local.
  std::thread([cancel] {
    platform::WaitForStopRequest();
    cancel->request_stop();
  }).detach();

  speech_models::InstallOptions options;
  options.keep_archive = true;  // served to the desktops
  speech_models::ModelInstaller installer(store, audio::CheckInstalledModel, options);
  ProgressPrinter printer;
  // Passed by reference so that Finish() below sees the state of the printer that did the drawing;
  // a copy would keep its own drawn_.
  auto out = installer.Install(source, std::ref(printer), cancel->get_token());
  printer.Finish();
  if (out.failure == speech_models::InstallFailure::kCancelled) {
    // 130 is the shell convention for a program ended by Ctrl+C: 128 plus signal number 2.
    return Fail("cancelled; what was downloaded is kept, and the same command goes on from there", 130);
  }
  if (!out.ok()) return Fail(out.message);
  std::cout << "Model " << out.model->manifest.name << " installed in " << out.model->folder.string() << "\n";
  return 0;
}

int List(const speech_models::ModelStore& store) {
  const auto models = store.List();
  if (models.empty()) {
    std::cerr << "No models installed in " << store.Root().string() << "\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& model : models) {
    const auto& m = model.manifest;
    rows.push_back({m.name, m.language, Megabytes(m.archive_size) + " MB", m.archive_sha256.substr(0, 12), m.origin});
  }
  // Taking the first row is fine because an empty list has returned above.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads each column to its widest cell plus two spaces; the last column gets none, so lines
      // don't end in blanks.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
  return 0;
}

int Remove(const CommandLine& cl, speech_models::ModelStore& store) {
  if (auto s = store.Remove(cl.model); !s.ok()) return Fail(s.error().Message());
  std::cout << "Model " << cl.model << " removed\n";
  return 0;
}

}  // namespace

std::optional<std::string> ProgressLines::Line(const InstallProgress& p, std::chrono::steady_clock::time_point now) {
  const int percent = Percent(p);
  // On the first call stage_ is empty and equals no stage, so a line is produced at once. Later
  // the share is compared with that of the last printed line: after 12% the next is due at 22%, or
  // after 5 s. With an unknown total, time alone decides.
  if (stage_ == p.stage) {
    const bool grown = percent >= 0 && percent >= last_percent_ + 10;
    if (!grown && now - last_at_ < std::chrono::seconds(5)) return std::nullopt;
  }
  stage_ = p.stage;
  last_percent_ = std::max(percent, 0);
  last_at_ = now;
  if (p.stage == Stage::kDone) return std::nullopt;
  if (p.stage == Stage::kChecking) return std::string(StageName(p.stage));
  std::string line = std::string(StageName(p.stage)) + ": ";
  if (percent >= 0) line += std::to_string(percent) + "% (";
  line += Amounts(p, " of ");
  if (percent >= 0) line += ")";
  return line;
}

std::string ProgressBar(const InstallProgress& p) {
  if (p.stage == Stage::kChecking || p.stage == Stage::kDone) return StageName(p.stage);
  constexpr int kWidth = 24;
  const int percent = Percent(p);
  char share[16] = "   ";
  if (percent >= 0) std::snprintf(share, sizeof share, "%3d%%", percent);
  // Rounds down, so 50% fills 12 of 24 cells, 99% fills 23, and the bar is full at 100% alone.
  const int filled = percent >= 0 ? percent * kWidth / 100 : 0;
  std::string line = StageName(p.stage);
  // 11 is the length of "Downloading", the longest stage name that reaches this point, so the
  // brackets line up from stage to stage.
  line.resize(11, ' ');
  line += " [" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " + share + "  " + Amounts(p, "/");
  return line;
}

int RunModelCommand(const CommandLine& cl) {
  speech_models::ModelStore store(cl.data_dir / "models");
  switch (cl.kind) {
    case CommandLine::Kind::kModelInstall: return Install(cl, store);
    case CommandLine::Kind::kModelList: return List(store);
    case CommandLine::Kind::kModelRemove: return Remove(cl, store);
    default: return Fail("not a model command");
  }
}

}  // namespace kelvoran::service
