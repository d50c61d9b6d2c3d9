// A program run as a child process whose standard input, output and error are
// connected to this process, in a group of its own: whatever it starts in turn
// can be ended with it. The child dies with this process, however that ends.
//
// Nothing here waits without a way out: a write gives up on CloseInput, and the
// waits for output or for the end of the process give up on StopWaiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::platform {

struct ChildProcessSpec {
  std::string program;                     // a path, or a name looked up in the child's own PATH
  std::vector<std::string> args;           // the arguments after the program's name
  std::map<std::string, std::string> env;  // put over this process's environment for the child
};

// How a child process ended.
struct ChildExit {
  enum class Kind { kExited, kKilled, kOther };
  Kind kind = Kind::kOther;
  int code = 0;             // kExited: the exit status; kKilled: the signal that ended it
  std::string signal_name;  // kKilled: the system's name of that signal ("Killed")
};

class ChildProcess {
 public:
  enum class Stream { kOutput, kError };
  // What a wait saw; more than one may hold.
  struct Ready {
    bool readable = false;  // the stream has bytes, or has ended
    bool exited = false;    // the process has ended (asked for with `or_exit`)
    bool stopped = false;   // StopWaiting was called
    bool failed = false;    // the system could not wait: take the stream as over
  };
  // What a read got: some bytes, nothing yet, or the end of the stream.
  struct Read {
    std::size_t bytes = 0;
    bool ended = false;
  };

  // Starts the program with no descriptor of this process but the three. Writing
  // to a child that has gone fails instead of ending this process. The error is
  // the system's reason ("No such file or directory", "pipe: …").
  static Result<std::unique_ptr<ChildProcess>> Start(const ChildProcessSpec& spec);
  // Releases what is left; a process that was never reaped is killed (group and all) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The system's id of the process (for log lines).
  std::int64_t Id() const;

  // Writes the parts, in order, to the child's standard input, waiting while the
  // child does not read. Concurrent writes never interleave. Fails with the
  // system's error (a broken pipe when the child closed its input), or with
  // std::errc::operation_canceled once CloseInput has begun.
  Status WriteInput(std::initializer_list<std::string_view> parts);
  // Closes the child's standard input; a write that waits gives up first.
  void CloseInput();

  // Waits until `stream` can be read, or (with `or_exit`) the process has ended,
  // or StopWaiting was called.
  Ready Wait(Stream stream, bool or_exit);
  // Reads what `stream` holds now, without waiting. An error counts as the end.
  Read ReadSome(Stream stream, std::span<char> buffer);
  // Waits at most `timeout` for the process to end (it stays unreaped); its end,
  // or nothing when it runs on or StopWaiting was called.
  std::optional<ChildExit> WaitExit(std::chrono::milliseconds timeout);
  // Waits at most `timeout` for the process and every other member of its group
  // to end; true when they have.
  bool WaitGroupGone(std::chrono::milliseconds timeout);
  // Asks every process of the group to end (on Linux: SIGTERM).
  void TerminateGroup();
  // Ends every process of the group at once (on Linux: SIGKILL).
  void KillGroup();
  // Waits for the process to end and releases it; its id may then be reused.
  void Reap();
  // Every wait returns at once, now and later.
  void StopWaiting();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::platform
