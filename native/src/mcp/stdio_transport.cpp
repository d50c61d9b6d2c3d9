// A tool server run as a child process that speaks JSON-RPC over its standard
// input and output, one message per line (the MCP stdio framing).
//
// The child runs in a process group of its own (platform::ChildProcess), so
// that ending it also ends whatever it started (npx → node, sh → …).
//
// Threads: a reader of standard output (it also watches for the end of the
// process and calls the handlers) and a reader of standard error (it logs).
// Send writes whole lines and never blocks past Close.
//
// Close follows the usual shutdown of a stdio tool server: close its input and
// give it a moment to leave, then ask the group to end, then kill the group.
// The process is reaped only at the very end, so that the group's id cannot be
// reused by an unrelated process while we still signal it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logger/kelvoran_logger.hpp"
#include "mcp/backend_transport.hpp"
#include "mcp/line_splitter.hpp"
#include "platform/child_process.hpp"

namespace kelvoran::mcp {
namespace {

using logger::Log;
using platform::ChildProcess;

// How long the server may take to leave once its input is closed, and once it was asked to end.
constexpr auto kInputClosedGrace = std::chrono::milliseconds(1000);
constexpr auto kTermGrace = std::chrono::milliseconds(2000);
constexpr auto kKillGrace = std::chrono::milliseconds(1000);
// How long the end of the output may come before the end of the process, to tell why it went.
constexpr auto kExitAfterOutputEnd = std::chrono::milliseconds(1000);
// Longest standard error line kept for the log; the rest of such a line is dropped.
constexpr std::size_t kMaxStderrLine = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string DescribeExit(const platform::ChildExit& exit) {
  switch (exit.kind) {
    case platform::ChildExit::Kind::kExited:
      return "the server process exited with status " + std::to_string(exit.code);
    case platform::ChildExit::Kind::kKilled:
      return "the server process was killed by signal " + std::to_string(exit.code) + " (" + exit.signal_name + ")";
    default:
      return "the server process ended";
  }
}

class StdioTransport final : public BackendTransport {
 public:
  explicit StdioTransport(ProcessSpec spec) : state_(std::make_shared<State>()) { state_->spec = std::move(spec); }
  ~StdioTransport() override { Close(); }

  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
  }

  Status Start() override;
  Status Send(const std::string& message) override;
  void Close() override;

 private:
  struct State {
    ProcessSpec spec;
    MessageHandler on_message;
    ClosedHandler on_closed;

    std::unique_ptr<ChildProcess> child;  // set once by Start
    std::atomic<bool> running{false};     // `child` is there
    std::atomic<bool> closing{false};
    std::atomic<bool> gone{false};  // the server has ended by itself

    void ReadStdout();
    void ReadStderr();
    void LogStderrLine(const LineSplitter::Line& line) const;
  };

  std::shared_ptr<State> state_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool closed_ = false;
  std::thread stdout_thread_;
  std::thread stderr_thread_;
};

Status StdioTransport::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (closed_) return Error("cannot start a closed transport");
  if (started_) return Error("the server is already started");
  State& s = *state_;
  if (s.spec.command.empty()) return Error("cannot start a server: no command given");
  auto child = ChildProcess::Start(platform::ChildProcessSpec{s.spec.command, s.spec.args, s.spec.env});
  if (!child.ok()) return Error::Wrap("cannot start \"" + s.spec.command + "\": ", child.error());
  s.child = std::move(*child);
  s.running = true;
  started_ = true;

  Log()
      .WithFields({{"server", s.spec.log_name}, {"pid", s.child->Id()}, {"command", s.spec.command}})
      .Info("MCP server started");
  stdout_thread_ = std::thread([state = state_] { state->ReadStdout(); });
  stderr_thread_ = std::thread([state = state_] { state->ReadStderr(); });
  return {};
}

Status StdioTransport::Send(const std::string& message) {
  State& s = *state_;
  if (message.find('\n') != std::string::npos)
    return Error("a message for a stdio server must not contain a line break");
  if (!s.running || s.closing || s.gone) return Error("the server is not running");
  auto written = s.child->WriteInput({message, "\n"});
  if (written.ok()) return {};
  if (written.error().Code() == std::errc::operation_canceled) return Error("the server is being closed");
  return Error::Wrap("cannot write to the server: ", written.error());  // a broken pipe: it closed its input
}

void StdioTransport::State::ReadStdout() {
  LineSplitter lines;
  std::vector<char> buf(kReadChunk);
  bool output_ended = false;
  bool exited = false;

  auto deliver = [&](std::string line) {
    if (line.empty() || closing) return;
    if (on_message) on_message(std::move(line));
  };
  // Reads what is there now; false at the end of the output.
  auto read_available = [&]() -> bool {
    for (;;) {
      const auto got = child->ReadSome(ChildProcess::Stream::kOutput, buf);
      if (got.ended) return false;
      if (got.bytes == 0) return true;
      lines.Feed(std::string_view(buf.data(), got.bytes));
      while (auto line = lines.Next()) deliver(std::move(line->text));
    }
  };

  for (;;) {
    const auto ready = child->Wait(ChildProcess::Stream::kOutput, /*or_exit=*/true);
    if (ready.stopped) return;  // Close: it says why itself
    if (ready.failed) break;
    if (ready.readable && !read_available()) output_ended = true;
    if (ready.exited) exited = true;
    if (output_ended || exited) break;
  }
  // What the server wrote before it went is still delivered.
  if (!output_ended) read_available();
  if (auto rest = lines.Rest()) deliver(std::move(rest->text));
  // The output usually ends with the process: wait a moment to tell why.
  const auto exit = child->WaitExit(exited ? std::chrono::milliseconds(0) : kExitAfterOutputEnd);
  if (closing) return;
  const std::string why = exit ? DescribeExit(*exit) : "the server closed its standard output";
  gone = true;  // from now on Send fails, even if the process still reads
  Log().WithFields({{"server", spec.log_name}, {"pid", child->Id()}}).Info("MCP server ended: " + why);
  if (on_closed && !closing) on_closed(Error(why));
}

void StdioTransport::State::LogStderrLine(const LineSplitter::Line& line) const {
  if (line.text.empty()) return;
  std::string text = "MCP server \"" + spec.log_name + "\": ";
  text += line.text;
  if (line.cut) text += " … (line cut)";
  Log().Info(text);
}

void StdioTransport::State::ReadStderr() {
  LineSplitter lines(LineSplitter::Ends::kLineFeed, kMaxStderrLine);
  std::vector<char> buf(kReadChunk);
  for (;;) {
    const auto ready = child->Wait(ChildProcess::Stream::kError, /*or_exit=*/false);
    if (ready.failed) return;
    if (ready.stopped) break;  // Close is done with the process
    const auto got = child->ReadSome(ChildProcess::Stream::kError, buf);
    if (got.ended) break;
    if (got.bytes == 0) continue;
    lines.Feed(std::string_view(buf.data(), got.bytes));
    while (auto line = lines.Next()) LogStderrLine(*line);
  }
  if (auto rest = lines.Rest()) LogStderrLine(*rest);
}

void StdioTransport::Close() {
  std::unique_lock lifecycle(lifecycle_mu_);
  if (closed_) return;
  closed_ = true;
  State& s = *state_;
  s.closing = true;
  if (!started_) return;
  ChildProcess& child = *s.child;

  // 1. Close its input: a well-behaved server leaves on its own.
  child.CloseInput();
  bool gone = child.WaitGroupGone(kInputClosedGrace);
  // 2. Ask the whole group to end (SIGTERM), 3. kill what is left (SIGKILL).
  if (!gone) {
    child.TerminateGroup();
    gone = child.WaitGroupGone(kTermGrace);
  }
  if (!gone) {
    Log()
        .WithFields({{"server", s.spec.log_name}, {"pid", child.Id()}})
        .Warning("MCP server did not stop on SIGTERM; killing it");
    child.KillGroup();
  }
  child.Reap();
  // A kill takes effect in a moment, not at once: when Close returns, nothing of the group runs.
  if (!gone && !child.WaitGroupGone(kKillGrace)) {
    Log()
        .WithFields({{"server", s.spec.log_name}, {"pgid", child.Id()}})
        .Warning("MCP server processes survived SIGKILL");
  }
  Log().WithFields({{"server", s.spec.log_name}, {"pid", child.Id()}}).Info("MCP server stopped");

  // The readers stop; a reader that is the caller (Close from a handler) finishes on its own.
  child.StopWaiting();
  for (std::thread* t : {&stdout_thread_, &stderr_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

}  // namespace

std::unique_ptr<BackendTransport> MakeStdioTransport(ProcessSpec spec) {
  return std::make_unique<StdioTransport>(std::move(spec));
}

}  // namespace kelvoran::mcp
