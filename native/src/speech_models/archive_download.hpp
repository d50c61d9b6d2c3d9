// Downloading a model archive into a partial file that survives an interrupted
// attempt: the next attempt asks only for the rest (an HTTP range request).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "speech_models/model_installer.hpp"

namespace kelvoran::speech_models {

struct DownloadProgress {
  std::uint64_t received = 0;  // bytes in the partial file
  std::uint64_t total = 0;     // 0 while not known
  double bytes_per_second = 0;
  std::optional<double> seconds_left;
};

struct DownloadOutcome {
  InstallFailure failure = InstallFailure::kNone;  // kNetwork, kDisk, kTooLarge or kCancelled
  std::string message;
  std::uint64_t size = 0;  // bytes in the partial file at the end
  bool ok() const { return failure == InstallFailure::kNone; }
};

struct DownloadLimits {
  // A body that brings nothing for this long is given up (kNetwork).
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  std::chrono::milliseconds progress_interval = std::chrono::milliseconds(200);
  // An archive that grows past this is refused (kTooLarge): a server that
  // never stops sending does not fill the disk. 0: no limit.
  std::uint64_t max_bytes = 0;
};

// Fetches `url` into `part` (made 0600). A part that is there already is
// resumed with "Range: bytes=<size>-": a 206 appends to it, a 200 starts it
// over, a 416 takes it as complete. When `expected_size` is known, a part of
// that size is taken as complete without asking, and a longer one is started
// over. Progress is reported on the caller's thread, every
// `progress_interval` at most. Cancelling (or any failure) keeps what was
// received for the next attempt.
DownloadOutcome DownloadArchive(const std::string& url, const std::filesystem::path& part,
                                std::uint64_t expected_size,
                                const std::function<void(const DownloadProgress&)>& progress,
                                std::stop_token cancel, DownloadLimits limits = {});

// Bytes per second over the last few seconds, from samples of a growing count.
class TransferRate {
 public:
  explicit TransferRate(std::chrono::milliseconds window = std::chrono::seconds(3)) : window_(window) {}
  void Add(std::chrono::steady_clock::time_point at, std::uint64_t count);
  double BytesPerSecond() const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t count;
  };
  std::chrono::milliseconds window_;
  std::vector<Sample> samples_;
};

}  // namespace kelvoran::speech_models
