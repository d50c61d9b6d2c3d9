// kelvoran-service: the self-hosted sign-in server, API, model route and
// payment page, or one of its account or model commands.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "logger/kelvoran_logger.hpp"
#include "model_commands.hpp"
#include "options.hpp"
#include "platform/file.hpp"
#include "platform/process_limits.hpp"
#include "platform/stop_signals.hpp"
#include "security.hpp"
#include "service.hpp"
#include "speech_server.hpp"
#include "storage.hpp"

namespace {

using namespace kelvoran;
using namespace kelvoran::service;

// Returns the exit code so that a caller can report and leave in one statement; main answers 2
// instead for a bad command line.
int Fail(const std::string& message, int code = 1) {
  std::cerr << "kelvoran-service: " << message << "\n";
  return code;
}

// Strips line ends only at the back, spaces and tabs on both sides; text of blanks alone comes out
// empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

// Takes a single line of standard input as the password. CreateUser answers in two layers: a
// failed Result is a storage error, an empty value inside it a login already in use, hence the
// double dereference of the id below.
int UserAdd(Storage& storage, const CommandLine& cl) {
  std::string password;
  if (!std::getline(std::cin, password)) return Fail("user add reads the password from standard input, and none came");
  // getline removes only the line feed, so a CR LF line would leave its carriage return in the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return Fail("the password is empty");
  auto hash = HashPassword(password, PasswordCost::kInteractive);
  if (!hash.ok()) return Fail(hash.error().Message());
  auto id = storage.CreateUser({cl.login, cl.name, cl.email, *hash, cl.balance.value_or(0)});
  if (!id.ok()) return Fail(id.error().Message());
  if (!*id) return Fail("the login " + cl.login + " is taken");
  std::cout << "User " << cl.login << " added (id " << **id << ", balance " << cl.balance.value_or(0) << " minutes)\n";
  return 0;
}

// Needs cl.balance to be set, as it is dereferenced directly. A successful Result holding false
// means there is no such login.
int UserBalance(Storage& storage, const CommandLine& cl) {
  auto done = storage.SetBalance(cl.login, *cl.balance);
  if (!done.ok()) return Fail(done.error().Message());
  if (!*done) return Fail("there is no user " + cl.login);
  std::cout << "Balance of " << cl.login << " set to " << *cl.balance << " minutes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: stop requests are taken in by the wait below.
  platform::HoldStopRequests();

  auto parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    std::cerr << "kelvoran-service: " << parsed.error().Message() << "\n\n" << Usage();
    return 2;
  }
  CommandLine& cl = *parsed;
  if (cl.kind == CommandLine::Kind::kHelp) {
    std::cout << Usage();
    return 0;
  }
  if (auto s = platform::MakePrivateDirectory(cl.data_dir); !s.ok()) {
    return Fail("cannot use the data directory " + cl.data_dir.string() + ": " + s.error().Message());
  }
  if (auto s = InitSecurity(); !s.ok()) return Fail(s.error().Message());

  logger::LoggerOptions log_options;
  log_options.directory = cl.data_dir;
  log_options.file_name = "service.log";
  log_options.to_stdout = false;
  log_options.write_behind = true;
  // The process's log (the on-device recognizer writes to it too), in the data folder.
  logger::SetProcessLogOptions(log_options);
  logger::KelvoranLogger& log = logger::Log();

  // The models live in the data folder, not in the database.
  if (cl.kind == CommandLine::Kind::kModelInstall || cl.kind == CommandLine::Kind::kModelList ||
      cl.kind == CommandLine::Kind::kModelRemove) {
    return RunModelCommand(cl);
  }

  auto opened = OpenStorage(cl.database_url, cl.database_connections);
  if (!opened.ok()) return Fail("cannot open the database: " + opened.error().Message());
  std::shared_ptr<Storage> storage = std::move(*opened);

  if (cl.kind == CommandLine::Kind::kUserAdd) return UserAdd(*storage, cl);
  if (cl.kind == CommandLine::Kind::kUserBalance) return UserBalance(*storage, cl);

  if (!cl.upstream_url.empty()) {
    auto key = platform::ReadFile(cl.upstream_key_file);
    if (!key.ok()) return Fail("cannot read the upstream key file: " + key.error().Message());
    cl.service.upstream = UpstreamModel{cl.upstream_url, cl.upstream_model, Trimmed(*key)};
  }
  if (auto s = SeedTemplates(*storage); !s.ok()) return Fail(s.error().Message());
  Result<std::optional<std::string>> demo = std::optional<std::string>();
  if (cl.demo_account) demo = EnsureDemoAccount(*storage, PasswordCost::kInteractive);
  if (!demo.ok()) return Fail("cannot create the demo account: " + demo.error().Message());

  // The speech models this service installs, recognises with and offers to its desktops.
  const std::filesystem::path model_root = cl.data_dir / "models";
  cl.service.model_root = model_root;
  // Every connection is a descriptor: take what the system allows, and keep
  // the connections a few thousand below it (the database, the speech
  // server's connections and the model files need theirs).
  if (auto limit = platform::RaiseOpenFileLimit(); limit.ok() && cl.service.max_connections == 0) {
    cl.service.max_connections = *limit > 2048 ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit - 1024, 100000))
                                               : static_cast<std::size_t>(*limit / 2);
  }
  Service service(cl.service, storage, log);
  auto port = service.Start();
  if (!port.ok()) return Fail(port.error().Message());
  SpeechServerOptions speech_options;
  speech_options.host = cl.speech_host;
  speech_options.port = cl.speech_port;
  speech_options.tls_cert_file = cl.speech_tls_cert;
  speech_options.tls_key_file = cl.speech_tls_key;
  speech_options.model_root = model_root;
  speech_options.advertise = cl.speech_advertise;
  SpeechServer speech(speech_options, storage, log);
  auto speech_port = speech.Start();
  if (!speech_port.ok()) return Fail(speech_port.error().Message());
  log.WithFields({{"address", cl.service.listen_host + ":" + std::to_string(*port)},
                  {"data", cl.data_dir.string()},
                  {"upstream", cl.service.upstream.has_value()},
                  {"recognition", cl.speech_host + ":" + std::to_string(*speech_port)},
                  {"recognition_tls", !cl.speech_tls_cert.empty()},
                  {"speech_model", speech.ModelToUse()},
                  {"max_connections", cl.service.max_connections}})
      .Info("service started");
  log.Flush();  // on disk before the ready line: a reader of the log finds the addresses there
  if (*demo) {
    // Shown once, here; never logged.
    std::cout << "Demo account created: login demo, password " << **demo << "\n";
  }
  std::cout << ("Kelvoran service listening on http://" + cl.service.listen_host + ":" + std::to_string(*port) + "\n")
            << std::flush;

  const int signal = platform::WaitForStopRequest();
  log.WithFields({{"signal", signal}}).Info("stopping");
  speech.Stop();
  service.Stop();
  log.Info("stopped");
  log.Flush();
  return 0;
}
