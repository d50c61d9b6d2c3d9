/*
 * Appends log lines to one file and moves it aside when it would grow too large. Both ways in,
 * sink_it_ for one spdlog message and WriteLines for ready text, meet in WriteLocked, which opens
 * the file on demand, rotates if needed and then writes. The base class's mutex_ is held
 * throughout, as the handle, the size and the two time points change together. A failed open or
 * write drops the text at hand and starts a one-second pause.
 */
#include "logger/rotating_file_sink.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace kelvoran::logger {
namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path file, std::size_t max_bytes, std::size_t max_backups)
    : file_(std::move(file)), max_bytes_(max_bytes), max_backups_(max_backups) {}

RotatingFileSink::~RotatingFileSink() { Close(); }

std::string RotatingFileSink::BackupName(const fs::path& file, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(when);
  const std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(ms));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  const auto millis = static_cast<int>((ms.time_since_epoch() % seconds(1)).count());
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis < 0 ? 0 : millis);
  return (file.parent_path() / (file.stem().string() + "-" + stamp + file.extension().string())).string();
}

bool RotatingFileSink::Open(bool truncate) {
  auto file = platform::OwnerFile::Open(file_, truncate ? platform::OwnerFile::Mode::kAppendToEmpty
                                                        : platform::OwnerFile::Mode::kAppend);
  if (!file.ok()) {
    next_open_attempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return false;
  }
  file_handle_ = std::move(*file);
  size_ = static_cast<std::size_t>(file_handle_.SizeAtOpen());
  return true;
}

void RotatingFileSink::Close() { (void)file_handle_.Close(); }

bool RotatingFileSink::EnsureOpen(std::size_t incoming) {
  if (file_handle_.IsOpen()) return true;
  if (std::chrono::steady_clock::now() < next_open_attempt_) return false;
  std::error_code ec;
  const auto existing = fs::file_size(file_, ec);
  // A file left nearly full is rotated before it is opened: with a limit of 1000, 950 bytes on
  // disk and 60 incoming make 1010. When file_size fails, as for a missing file, Open is tried
  // directly.
  if (!ec && existing + incoming > max_bytes_) {
    Rotate();
    return file_handle_.IsOpen();
  }
  return Open(false);
}

void RotatingFileSink::Rotate() {
  Close();
  // Two rotations within one millisecond must not overwrite each other's file.
  auto when = std::chrono::system_clock::now();
  // This also keeps the stamps rising when the wall clock is set back while the sink lives.
  if (when <= last_rotation_) when = last_rotation_ + std::chrono::milliseconds(1);
  std::string backup = BackupName(file_, when);
  std::error_code ec;
  // Two times can differ and still share a stamp, .1232 s and .1239 s both giving .123; the loop
  // then moves on to .124.
  while (fs::exists(backup, ec)) {
    when += std::chrono::milliseconds(1);
    backup = BackupName(file_, when);
  }
  last_rotation_ = when;
  fs::rename(file_, backup, ec);  // a missing file simply starts afresh
  Open(true);
  RemoveOldBackups();
}

void RotatingFileSink::RemoveOldBackups() {
  // Old files sort by name in time order: the stamp is fixed-width, most significant first.
  const std::string prefix = file_.stem().string() + "-";
  const std::string ext = file_.extension().string();
  constexpr std::size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm
  std::vector<fs::path> backups;
  std::error_code ec;
  for (fs::directory_iterator it(file_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length keeps other files out of the list: a backup of kelvoran.log has 9 + 23 + 4
    // = 36 characters, so kelvoran-old.log is left alone.
    if (name.size() == prefix.size() + kStampLength + ext.size() && name.starts_with(prefix) && name.ends_with(ext)) {
      backups.push_back(it->path());
    }
  }
  if (backups.size() <= max_backups_) return;
  std::sort(backups.begin(), backups.end());
  // Adding to i avoids an unsigned subtraction; with 7 files and 5 to keep, indexes 0 and 1, the
  // oldest, are removed.
  for (std::size_t i = 0; i + max_backups_ < backups.size(); ++i) fs::remove(backups[i], ec);
}

// base_sink calls this with mutex_ already held, so it goes straight to WriteLocked; WriteLines
// would lock the mutex again and deadlock.
void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  WriteLocked(line.data(), line.size());
}

void RotatingFileSink::WriteLines(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  WriteLocked(data, size);
}

void RotatingFileSink::WriteLocked(const char* data, std::size_t size) {
  if (!EnsureOpen(size)) return;
  // The test for size_ > 0 lets a write larger than max_bytes_ go whole into an empty file, since
  // rotating that would make no room.
  if (size_ + size > max_bytes_ && size_ > 0) {
    Rotate();
    if (!file_handle_.IsOpen()) return;
  }
  if (!file_handle_.Write(data, size).ok()) {
    // The disk went away or filled up: try a fresh open later.
    Close();
    next_open_attempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return;
  }
  size_ += size;
}

void RotatingFileSink::flush_() {}

}  // namespace kelvoran::logger
