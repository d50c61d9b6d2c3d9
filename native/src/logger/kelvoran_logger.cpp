#include "logger/kelvoran_logger.hpp"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "logger/logfmt.hpp"
#include "logger/rotating_file_sink.hpp"
#include "platform/home_directory.hpp"
#include "platform/random.hpp"
#include "platform/stop_signals.hpp"

namespace kelvoran::logger {
namespace {

spdlog::level::level_enum ToSpdlog(Level level) noexcept {
  switch (level) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarning: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Writes `time="<local RFC 3339>" ` before the body that the front rendered.
class LogfmtFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view time = TimePrefix(msg);
    dest.append(time.data(), time.data() + time.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  // The same line, appended to `out`.
  void AppendTo(const spdlog::details::log_msg& msg, std::string& out) {
    out.append(TimePrefix(msg));
    out.append(msg.payload.data(), msg.payload.size());
    out += '\n';
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LogfmtFormatter>(); }

 private:
  std::string_view TimePrefix(const spdlog::details::log_msg& msg) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    if (secs != cached_secs_) {
      std::tm tm{};
      localtime_r(&secs, &tm);
      const long off = tm.tm_gmtoff;
      const int abs_off = static_cast<int>((off < 0 ? -off : off) % 86400);
      std::snprintf(cached_, sizeof cached_, "time=\"%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d\" ",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
      cached_length_ = std::char_traits<char>::length(cached_);
      cached_secs_ = secs;
    }
    return std::string_view(cached_, cached_length_);
  }

  std::time_t cached_secs_ = -1;
  char cached_[96] = {};
  std::size_t cached_length_ = 0;
};

// Hands each formatted line, without its newline, to a callback.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::size_t n = line.size();
    if (n > 0 && line.data()[n - 1] == '\n') --n;
    fn_(std::string_view(line.data(), n));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> fn_;
};

// Lines for the log file and standard output, written behind the caller's
// back: a caller only appends its line to a buffer, and one writer thread
// writes whatever has gathered within half a millisecond with one write per
// destination, so logging costs no system call per line. A warning or an
// error is written at once by its caller, with every line before it.
class WriteBehindSink final : public spdlog::sinks::sink {
 public:
  WriteBehindSink(std::shared_ptr<RotatingFileSink> file, bool to_stdout)
      : file_(std::move(file)), to_stdout_(to_stdout), writer_([this](std::stop_token stop) { Run(stop); }) {}
  ~WriteBehindSink() override {
    flush();
    writer_.request_stop();
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mu_);
    const bool first = pending_.empty();
    formatter_.AppendTo(msg, pending_);
    if (msg.level >= spdlog::level::warn) return WriteNow(lock);
    if (first && writer_idle_) wake_.notify_one();  // later lines join the batch the writer gathers
  }

  void flush() override {
    std::unique_lock lock(mu_);
    WriteNow(lock);
  }

  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  static constexpr std::chrono::microseconds kGather{500};
  static constexpr std::size_t kKeptCapacity = 64 * 1024;  // a burst's buffer is not kept for good

  // Takes what is pending and writes it on this thread, after any batch that is being written.
  // The buffers trade places, so that a caller allocates nothing once they have grown.
  void WriteNow(std::unique_lock<std::mutex>& lock) {
    std::lock_guard writing(write_mu_);  // taken before mu_ is let go: batches keep their order
    written_now_.swap(pending_);
    lock.unlock();
    Write(written_now_);
    written_now_.clear();
    if (written_now_.capacity() > kKeptCapacity) written_now_.shrink_to_fit();
  }

  void Write(const std::string& batch) {
    if (batch.empty()) return;
    file_->WriteLines(batch.data(), batch.size());
    if (to_stdout_) {
      std::fwrite(batch.data(), 1, batch.size(), stdout);
      std::fflush(stdout);
    }
  }

  void Run(std::stop_token stop) {
    // Stop requests are the program's to take in (or to let end it): never this thread's.
    platform::HoldStopRequests();
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      writer_idle_ = true;
      wake_.wait(lock, stop, [&] { return !pending_.empty(); });
      writer_idle_ = false;
      if (pending_.empty()) return;  // stopping
      // Lines that come close together go out together.
      wake_.wait_for(lock, stop, kGather, [] { return false; });
      batch.swap(pending_);
      {
        std::lock_guard writing(write_mu_);
        lock.unlock();
        Write(batch);
      }
      batch.clear();
      lock.lock();
    }
  }

  std::shared_ptr<RotatingFileSink> file_;
  const bool to_stdout_;
  LogfmtFormatter formatter_;  // used under mu_
  std::mutex mu_;              // pending_ and the writer's state
  std::mutex write_mu_;        // one batch at a time reaches the file, in order
  std::condition_variable_any wake_;
  std::string pending_;
  std::string written_now_;  // under write_mu_: the batch WriteNow writes
  bool writer_idle_ = false;
  std::jthread writer_;  // last: it starts once everything it uses exists
};

}  // namespace

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

FieldValue::FieldValue(const kelvoran::Error& e) : text(e.Message()) {}

std::string FieldValue::FormatFloat(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

LogEntry LogEntry::WithField(std::string key, FieldValue value) const& {
  Fields f = fields_;
  f.insert_or_assign(std::move(key), std::move(value));
  return LogEntry(*logger_, std::move(f));
}

LogEntry LogEntry::WithField(std::string key, FieldValue value) && {
  fields_.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

LogEntry LogEntry::WithFields(Fields more) const& {
  // The new fields win over the entry's own; only the entry's are copied.
  for (const auto& [k, v] : fields_) more.emplace(k, v);
  return LogEntry(*logger_, std::move(more));
}

LogEntry LogEntry::WithFields(Fields more) && {
  more.merge(fields_);  // moves the entry's fields whose keys are not in `more`, without copying
  return LogEntry(*logger_, std::move(more));
}

void LogEntry::Log(Level level, std::string_view message) const { logger_->Write(level, message, fields_); }

void LogEntry::Fatal(std::string_view m) const {
  Log(Level::kFatal, m);
  logger_->Flush();
  std::_Exit(1);
}

LoggerOptions KelvoranLogger::DefaultOptions() {
  LoggerOptions o;
  o.write_behind = true;
  auto home = platform::UserHomeDirectory();
  o.directory = (home.ok() ? *home : std::filesystem::path(".")) / ".kelvoran";
  return o;
}

KelvoranLogger::KelvoranLogger(LoggerOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (!ec) std::filesystem::permissions(options.directory, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  file_path_ = options.directory / options.file_name;

  std::vector<spdlog::sink_ptr> sinks;
  auto file = std::make_shared<RotatingFileSink>(file_path_, options.max_bytes, options.max_backups);
  if (options.write_behind) {
    sinks.push_back(std::make_shared<WriteBehindSink>(std::move(file), options.to_stdout));
  } else {
    sinks.push_back(std::move(file));
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  observers_ = std::make_shared<spdlog::sinks::dist_sink<std::mutex>>();
  sinks.push_back(observers_);
  log_ = std::make_shared<spdlog::logger>("kelvoran", sinks.begin(), sinks.end());
  log_->set_formatter(std::make_unique<LogfmtFormatter>());
  log_->set_level(spdlog::level::info);
  log_->flush_on(options.write_behind ? spdlog::level::off : spdlog::level::info);
  // A sink failure must never take the program down or spam standard error.
  log_->set_error_handler([](const std::string&) {});
}

KelvoranLogger::~KelvoranLogger() = default;

KelvoranLogger::ObserverHandle KelvoranLogger::Observe(std::function<void(std::string_view)> observer) {
  auto sink = std::make_shared<CallbackSink>(std::move(observer));
  sink->set_formatter(std::make_unique<LogfmtFormatter>());
  observers_->add_sink(sink);
  return ObserverHandle(observers_, sink);
}

KelvoranLogger::ObserverHandle::~ObserverHandle() {
  if (dist_) dist_->remove_sink(sink_);
}

void KelvoranLogger::SetLevel(Level level) { log_->set_level(ToSpdlog(level)); }

Level KelvoranLogger::GetLevel() const noexcept {
  switch (log_->level()) {
    case spdlog::level::trace: return Level::kTrace;
    case spdlog::level::debug: return Level::kDebug;
    case spdlog::level::info: return Level::kInfo;
    case spdlog::level::warn: return Level::kWarning;
    case spdlog::level::err: return Level::kError;
    default: return Level::kFatal;
  }
}

bool KelvoranLogger::Enabled(Level level) const noexcept { return log_->should_log(ToSpdlog(level)); }

void KelvoranLogger::Flush() const { log_->flush(); }

std::string KelvoranLogger::RenderBody(Level level, std::string_view message, const Fields& fields) {
  // Room for every pair with its quotes and a few escapes, so the body is rarely grown.
  std::size_t size = 32 + message.size();
  for (const auto& [key, value] : fields) size += key.size() + value.text.size() + 4;
  std::string body;
  body.reserve(size + size / 8);
  AppendPair(body, "level", LevelName(level));
  body += ' ';
  AppendPair(body, "msg", message);
  for (const auto& [key, value] : fields) {
    body += ' ';
    AppendPair(body, key, value.text);
  }
  return body;
}

void KelvoranLogger::Write(Level level, std::string_view message, const Fields& fields) const {
  const auto lvl = ToSpdlog(level);
  if (!log_->should_log(lvl)) return;
  const std::string body = RenderBody(level, message, fields);
  log_->log(lvl, spdlog::string_view_t(body.data(), body.size()));
}

void KelvoranLogger::Fatal(std::string_view m) const {
  Write(Level::kFatal, m, {});
  Flush();
  std::_Exit(1);
}

std::string KelvoranLogger::GenerateRequestID() {
  // The system's random bytes are drawn a block at a time: one call serves 256 identifiers.
  thread_local std::uint8_t pool[4096];
  thread_local std::size_t left = 0;
  if (left < 16) {
    if (!platform::RandomBytes(pool).ok()) return {};
    left = sizeof pool;
  }
  const std::uint8_t* bytes = pool + (sizeof pool - left);
  left -= 16;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return id;
}

}  // namespace kelvoran::logger
