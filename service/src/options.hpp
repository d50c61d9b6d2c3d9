// The command line of kelvoran-service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "service.hpp"

namespace kelvoran::service {

struct CommandLine {
  enum class Kind { kServe, kUserAdd, kUserBalance, kModelInstall, kModelList, kModelRemove, kHelp };
  Kind kind = Kind::kServe;
  ServiceOptions service;
  std::filesystem::path data_dir;  // --data, or the default under XDG_DATA_HOME
  std::string database_url;        // --database, or sqlite:<data>/service.db
  std::size_t database_connections = 0;  // --database-connections; 0: the default
  std::string upstream_url;
  std::string upstream_model;
  std::string upstream_key_file;
  // The recognition server (gRPC).
  std::string speech_host = "127.0.0.1";
  std::uint16_t speech_port = 8788;
  std::string speech_tls_cert;
  std::string speech_tls_key;
  // What endpoint discovery answers to clients (a load balancer's address);
  // empty: the speech listener's own.
  std::string speech_advertise;
  // The demo account made at the first start (off for a deployment people sign up to).
  bool demo_account = true;
  // user add / user balance
  std::string login;
  std::string name;  // the user's name; for model install, the model's
  std::string email;
  std::optional<std::int64_t> balance;
  // model install / model remove
  std::string model;  // install: a catalogue name, an http(s) address or a file; remove: a name
  std::optional<std::string> sha256;
  std::string language;  // empty: the catalogue's, else "ru"
  std::string model_type;
  std::string title;
  std::string licence;
};

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::string Usage();

}  // namespace kelvoran::service
