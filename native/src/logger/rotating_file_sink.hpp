// A size-rotated log file as a spdlog sink.
//
// When a write would take the current file past `max_bytes`, the file is moved
// aside as <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (UTC time of the rotation) and a
// new one is started; only the `max_backups` newest old files are kept.
// A file that cannot be opened never stops the program: lines are then dropped
// from the file (standard output still gets them) and opening is tried again
// at most once a second. Each line is written straight to the file, so a
// reader sees it at once and a crash loses nothing that was logged.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include "platform/file.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>

namespace kelvoran::logger {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path file, std::size_t max_bytes, std::size_t max_backups);
  ~RotatingFileSink() override;

  // Name of an old file for a rotation at `when`, e.g. kelvoran-2025-03-04T10-20-30.123.log.
  static std::string BackupName(const std::filesystem::path& file, std::chrono::system_clock::time_point when);

  // Writes whole lines that were formatted elsewhere, as one write (a rotation
  // happens before them, never between them).
  void WriteLines(const char* data, std::size_t size);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool EnsureOpen(std::size_t incoming);
  bool Open(bool truncate);
  void Close();
  void Rotate();
  void RemoveOldBackups();
  void WriteLocked(const char* data, std::size_t size);

  const std::filesystem::path file_;
  const std::size_t max_bytes_;
  const std::size_t max_backups_;
  platform::OwnerFile file_handle_;
  std::size_t size_ = 0;
  std::chrono::steady_clock::time_point next_open_attempt_{};
  std::chrono::system_clock::time_point last_rotation_{};
};

}  // namespace kelvoran::logger
