// KelvoranLogger: the process-wide structured logger.
//
// Every line is logfmt: time (local, RFC 3339 with offset), level, msg, then the
// entry's fields sorted by key. Lines go to ~/.kelvoran/kelvoran.log (rotated at
// 5 MB, five old files kept) and then to standard output. The process's one
// instance is built at its first use and is reached through Log().
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <functional>
#include <mutex>

namespace spdlog {
class logger;
namespace sinks {
class sink;
template <typename Mutex>
class dist_sink;
}  // namespace sinks
}  // namespace spdlog

namespace kelvoran {
class Error;
}

namespace kelvoran::logger {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kFatal };

// The level word of a line: trace, debug, info, warning, error, fatal.
std::string_view LevelName(Level level) noexcept;

// A field value in its plain text form.
struct FieldValue {
  std::string text;

  FieldValue(std::string v) : text(std::move(v)) {}             // NOLINT(google-explicit-constructor)
  FieldValue(std::string_view v) : text(v) {}                   // NOLINT(google-explicit-constructor)
  FieldValue(const char* v) : text(v == nullptr ? "" : v) {}    // NOLINT(google-explicit-constructor)
  FieldValue(bool v) : text(v ? "true" : "false") {}            // NOLINT(google-explicit-constructor)
  FieldValue(const Error& e);                                   // NOLINT(google-explicit-constructor)
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
  FieldValue(T v) : text(std::to_string(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
    requires std::floating_point<T>
  FieldValue(T v) : text(FormatFloat(static_cast<double>(v))) {}  // NOLINT(google-explicit-constructor)

  static std::string FormatFloat(double v);
};

// Fields of an entry; the map keeps them sorted by key.
using Fields = std::map<std::string, FieldValue, std::less<>>;

class KelvoranLogger;

// A log entry that carries fields; log through it at the level of your choice.
class LogEntry {
 public:
  LogEntry(const KelvoranLogger& logger, Fields fields) : logger_(&logger), fields_(std::move(fields)) {}

  LogEntry WithField(std::string key, FieldValue value) const&;
  LogEntry WithFields(Fields more) const&;
  // The same on an entry that is not kept (Log().WithRequestID(id).WithFields(...)):
  // its fields move over instead of being copied.
  LogEntry WithField(std::string key, FieldValue value) &&;
  LogEntry WithFields(Fields more) &&;
  const Fields& GetFields() const noexcept { return fields_; }

  void Log(Level level, std::string_view message) const;
  void Trace(std::string_view m) const { Log(Level::kTrace, m); }
  void Debug(std::string_view m) const { Log(Level::kDebug, m); }
  void Info(std::string_view m) const { Log(Level::kInfo, m); }
  void Print(std::string_view m) const { Log(Level::kInfo, m); }
  void Warning(std::string_view m) const { Log(Level::kWarning, m); }
  void Error(std::string_view m) const { Log(Level::kError, m); }
  [[noreturn]] void Fatal(std::string_view m) const;

 private:
  const KelvoranLogger* logger_;
  Fields fields_;
};

struct LoggerOptions {
  std::filesystem::path directory;           // the log directory; created 0700 when missing
  std::string file_name = "kelvoran.log";
  std::size_t max_bytes = 5 * 1024 * 1024;    // 5 MB
  std::size_t max_backups = 5;
  bool to_stdout = true;
  // Lines are written by a writer thread of the logger, many at once when
  // they come fast; warnings and errors return only once they are written.
  // Without it every line is written before the call returns.
  bool write_behind = false;
};

class KelvoranLogger {
 public:
  // The process-wide logger's options: ~/.kelvoran (or ./.kelvoran without a
  // home directory), written behind.
  static LoggerOptions DefaultOptions();

  // Never fails: a directory or file that cannot be written only means no file output.
  explicit KelvoranLogger(LoggerOptions options);
  ~KelvoranLogger();
  KelvoranLogger(const KelvoranLogger&) = delete;
  KelvoranLogger& operator=(const KelvoranLogger&) = delete;

  void Trace(std::string_view m) const { Write(Level::kTrace, m, {}); }
  void Debug(std::string_view m) const { Write(Level::kDebug, m, {}); }
  void Info(std::string_view m) const { Write(Level::kInfo, m, {}); }
  void Print(std::string_view m) const { Write(Level::kInfo, m, {}); }
  void Warning(std::string_view m) const { Write(Level::kWarning, m, {}); }
  void Error(std::string_view m) const { Write(Level::kError, m, {}); }
  // Writes at fatal level and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view m) const;

  LogEntry WithFields(Fields fields) const { return LogEntry(*this, std::move(fields)); }
  LogEntry WithRequestID(std::string_view id) const { return LogEntry(*this, Fields{{"request_id", FieldValue(id)}}); }

  // 16 bytes of the system's cryptographic randomness as 32 lowercase hex digits;
  // empty when the random source fails.
  static std::string GenerateRequestID();

  void SetLevel(Level level);
  Level GetLevel() const noexcept;
  bool Enabled(Level level) const noexcept;
  const std::filesystem::path& FilePath() const noexcept { return file_path_; }
  void Flush() const;

  // Every written line (without its newline) is also handed to `observer`
  // until the returned handle is dropped. For the program's own diagnostics
  // and for tests that check what was logged.
  class ObserverHandle;
  [[nodiscard]] ObserverHandle Observe(std::function<void(std::string_view line)> observer);

  // The body of a line without its time: level=… msg=… and the sorted fields.
  static std::string RenderBody(Level level, std::string_view message, const Fields& fields);

 private:
  friend class LogEntry;
  void Write(Level level, std::string_view message, const Fields& fields) const;

  std::filesystem::path file_path_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> observers_;
};

class KelvoranLogger::ObserverHandle {
 public:
  ObserverHandle(std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> dist, std::shared_ptr<spdlog::sinks::sink> sink)
      : dist_(std::move(dist)), sink_(std::move(sink)) {}
  ObserverHandle(ObserverHandle&&) = default;
  ObserverHandle& operator=(ObserverHandle&&) = default;
  ~ObserverHandle();

 private:
  std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> dist_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// The process-wide logger, built at its first use.
KelvoranLogger& Log();
// Options for the process-wide logger, to be set before its first use; false
// (and nothing changes) once it has been built.
bool SetProcessLogOptions(LoggerOptions options);

}  // namespace kelvoran::logger
