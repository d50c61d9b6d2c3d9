/*
 * Fetches an archive over HTTP into a partial file, picking up where an earlier attempt stopped.
 * The stream's handlers write the file and record the outcome in a shared Transfer, while the
 * calling thread waits on its condition variable, measures speed, reports progress and watches for
 * cancellation and stalls. One mutex guards what both sides touch. The stream must be cancelled
 * before DownloadArchive returns, because the handlers refer to its locals.
 */
#include "speech_models/archive_download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "network/http_stream.hpp"
#include "platform/file.hpp"

namespace kelvoran::speech_models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sample times must not run backwards. With a 3 s window and samples at 0, 2, 4 and 6 s, the last
// one puts the cut at 3 s: the sample at 0 goes, the one at 2 stays, and the rate spans 4 s.
void TransferRate::Add(Clock::time_point at, std::uint64_t count) {
  samples_.push_back({at, count});
  // Keep one sample older than the window, so that the rate spans all of it.
  std::size_t drop = 0;
  while (drop + 1 < samples_.size() && samples_[drop + 1].at <= at - window_) ++drop;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

double TransferRate::BytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const auto& first = samples_.front();
  const auto& last = samples_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  // The count falls when a resumed download has to start over, and the unsigned subtraction below
  // would then wrap to a huge number.
  if (seconds <= 0 || last.count < first.count) return 0;
  return static_cast<double>(last.count - first.count) / seconds;
}

namespace {

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: an empty string, "12a", a sign or a value past 64 bits gives no
  // number.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string Field(const network::HttpStreamHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    // The size test comes first because std::equal reads as many characters of name as n has.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};

// "bytes 100-199/200" or "bytes 100-199/*".
std::optional<ContentRange> ParseContentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange range;
  const auto first = Number(text.substr(0, dash));
  if (!first) return std::nullopt;
  range.first = *first;
  const auto total = text.substr(slash + 1);
  if (total != "*") {
    range.total = Number(total);
    if (!range.total) return std::nullopt;
  }
  return range;
}

std::string StatusText(const network::HttpStreamHead& head) {
  std::string text = "HTTP " + std::to_string(head.status);
  if (!head.status_text.empty()) text += " " + head.status_text;
  return text;
}

// What the request's worker and the waiting caller share.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  platform::OwnerFile file;
  fs::path path;
  std::uint64_t have = 0;   // bytes in the file
  std::uint64_t total = 0;  // 0 while not known
  bool finished = false;    // the request ended (completely, or with `failure`)
  bool discard_body = false;  // the answer's body is not the archive's
  InstallFailure failure = InstallFailure::kNone;
  std::string message;

  void Fail(InstallFailure why, std::string text) {
    // The first failure wins, so an error that merely follows from it, such as the stream breaking
    // off, cannot replace the cause. Once the request runs, callers must hold mu and notify cv
    // themselves.
    if (failure == InstallFailure::kNone) {
      failure = why;
      message = std::move(text);
    }
    finished = true;
  }

  // Starts the file over (the server sends the whole archive).
  bool Restart() {
    (void)file.Close();
    auto reopened = platform::OwnerFile::Open(path, platform::OwnerFile::Mode::kAppendToEmpty);
    if (!reopened.ok()) {
      Fail(InstallFailure::kDisk, reopened.error().Message());
      return false;
    }
    file = std::move(*reopened);
    have = 0;
    return true;
  }
};

}  // namespace

DownloadOutcome DownloadArchive(const std::string& url, const fs::path& part, std::uint64_t expected_size,
                                const std::function<void(const DownloadProgress&)>& progress, std::stop_token cancel,
                                DownloadLimits limits) {
  Transfer t;
  t.path = part;
  auto opened = platform::OwnerFile::Open(part, platform::OwnerFile::Mode::kAppend);
  if (!opened.ok()) return {InstallFailure::kDisk, opened.error().Message(), 0};
  t.file = std::move(*opened);
  t.have = t.file.SizeAtOpen();
  t.total = expected_size;
  if (expected_size > 0 && t.have == expected_size) return {InstallFailure::kNone, {}, t.have};
  if (expected_size > 0 && t.have > expected_size && !t.Restart()) return {t.failure, t.message, 0};
  // Kept apart from t.have, which a restart sets back to 0: the handlers need the offset that was
  // asked for.
  const std::uint64_t resume_from = t.have;

  network::HttpStreamRequest request;
  request.url = url;
  if (resume_from > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resume_from) + "-");

  network::HttpStreamHandlers handlers;
  handlers.on_head = [&](const network::HttpStreamHead& head) {
    std::lock_guard lock(t.mu);
    if (head.status == 206 && resume_from > 0) {
      const auto range = ParseContentRange(Field(head, "Content-Range"));
      // Appending is right only if the answer begins where the part ends. With 1000 bytes in hand,
      // "bytes 0-1999/2000" would put the archive's start in its middle.
      if (!range || range->first != resume_from) {
        t.Fail(InstallFailure::kNetwork, "the server did not resume at byte " + std::to_string(resume_from) +
                                             " (Content-Range: " + Field(head, "Content-Range") + ")");
      } else if (range->total) {
        // The Content-Length of a 206 covers just the rest, so the full size is taken from
        // Content-Range.
        t.total = *range->total;
      }
    } else if (head.status == 200) {
      // The server ignored the range and sends from byte 0, which must not land behind the old
      // bytes.
      if (resume_from > 0) t.Restart();
      if (const auto length = Number(Field(head, "Content-Length"))) t.total = *length;
    } else if (head.status == 416 && resume_from > 0) {
      // Nothing past the part: it is complete (the checksum will tell).
      t.total = t.have;
      t.discard_body = true;
    } else {
      t.Fail(InstallFailure::kNetwork, StatusText(head));
    }
    if (limits.max_bytes > 0 && t.total > limits.max_bytes) {
      t.Fail(InstallFailure::kTooLarge, "the server announces " + std::to_string(t.total) + " bytes, more than " +
                                            std::to_string(limits.max_bytes));
    }
    t.cv.notify_all();
  };
  handlers.on_chunk = [&](std::string_view bytes) {
    std::lock_guard lock(t.mu);
    if (t.failure != InstallFailure::kNone || t.discard_body) return;
    // Counts what really arrives, for servers that announce no size or send more than they
    // announced.
    if (limits.max_bytes > 0 && t.have + bytes.size() > limits.max_bytes) {
      t.Fail(InstallFailure::kTooLarge, "the server sends more than " + std::to_string(limits.max_bytes) + " bytes");
      t.cv.notify_all();
      return;
    }
    if (auto s = t.file.Write(bytes.data(), bytes.size()); !s.ok()) {
      t.Fail(InstallFailure::kDisk, s.error().Message());
      t.cv.notify_all();
      return;
    }
    t.have += bytes.size();
  };
  handlers.on_end = [&] {
    std::lock_guard lock(t.mu);
    t.finished = true;
    t.cv.notify_all();
  };
  handlers.on_error = [&](const std::string& message) {
    std::lock_guard lock(t.mu);
    t.Fail(InstallFailure::kNetwork, message);
    t.cv.notify_all();
  };

  network::HttpStreamClient client;
  auto started = client.Start(std::move(request), std::move(handlers));
  if (!started.ok()) return {InstallFailure::kNetwork, started.error().Message(), resume_from};
  std::shared_ptr<network::HttpStream> stream = std::move(*started);

  std::stop_callback wake(cancel, [&] {
    // Taking the mutex keeps the notification from falling between the waiter's test of the stop
    // token and its sleep, where it would be missed until the interval runs out.
    std::lock_guard lock(t.mu);
    t.cv.notify_all();
  });
  TransferRate rate;
  auto last_growth = Clock::now();
  std::uint64_t last_have = t.have;
  bool cancelled = false;
  bool stalled = false;
  for (;;) {
    DownloadProgress p;
    {
      std::unique_lock lock(t.mu);
      t.cv.wait_for(lock, limits.progress_interval, [&] { return t.finished || cancel.stop_requested(); });
      if (cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      if (t.finished) break;
      const auto now = Clock::now();
      // Tested with != because a restart makes the count go down, and that is a sign of life too.
      // The clock starts before the answer's head has come, so a server that does not answer at
      // all is given up as well.
      if (t.have != last_have) {
        last_have = t.have;
        last_growth = now;
      } else if (now - last_growth >= limits.stall) {
        stalled = true;
        break;
      }
      rate.Add(now, t.have);
      p.received = t.have;
      p.total = t.total;
    }
    // Done without the mutex, so a slow progress callback does not hold up the handlers' writes.
    p.bytes_per_second = rate.BytesPerSecond();
    if (p.total > p.received && p.bytes_per_second > 0) {
      // With 300 of 900 bytes in at 200 bytes per second this gives 3 s. It stays empty while the
      // total or the rate is not known.
      p.seconds_left = static_cast<double>(p.total - p.received) / p.bytes_per_second;
    }
    if (progress) progress(p);
  }
  stream->Cancel();  // nothing runs in the handlers after this
  client.Stop();

  std::lock_guard lock(t.mu);
  DownloadOutcome out{t.failure, t.message, t.have};
  // Closing can bring up a write error that was held back, so even a finished transfer can fail
  // here; an earlier failure keeps its place.
  if (auto s = t.file.Close(); !s.ok() && out.failure == InstallFailure::kNone) {
    out = {InstallFailure::kDisk, s.error().Message(), t.have};
  }
  if ((cancelled || stalled || !out.ok()) && t.have == 0) {
    std::error_code ec;
    fs::remove(part, ec);  // nothing worth resuming
  }
  if (cancelled) return {InstallFailure::kCancelled, "cancelled", t.have};
  if (stalled) {
    return {InstallFailure::kNetwork,
            "no data from the server for " + std::to_string(limits.stall.count() / 1000) + " s", t.have};
  }
  // A stream can end without an error and still be short, say at byte 700 of 1000. The part stays
  // on disk, and the next call resumes it.
  if (out.ok() && t.total > 0 && t.have != t.total) {
    out = {InstallFailure::kNetwork,
           "the download ended at byte " + std::to_string(t.have) + " of " + std::to_string(t.total), t.have};
  }
  if (out.ok() && progress) {
    DownloadProgress p;
    p.received = t.have;
    // The received count serves as the total, so the last report is complete even when the server
    // gave no size.
    p.total = t.have;
    p.bytes_per_second = rate.BytesPerSecond();
    p.seconds_left = 0.0;
    progress(p);
  }
  return out;
}

}  // namespace kelvoran::speech_models
