/*
 * Turns the program's arguments into a CommandLine, or into the first error met. One pass over the
 * arguments stores the options, which may stand before, between or after the command's words, and
 * collects the rest as positional words. Those words then choose the command, with serving as the
 * choice when there are none. Checks that span several options wait until the pass is over, and
 * the default paths are filled in last. Apart from two environment variables nothing outside the
 * arguments is read, and no file is opened or created here.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>

namespace kelvoran::service {

namespace {

// The whole text must be a number: "12a" stops short of the end, and "", "+5", " 5" and values
// beyond 64 bits fail as well. "-5" is accepted, so callers check the range themselves.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// $XDG_DATA_HOME/kelvoran-service, or ~/.local/share/kelvoran-service.
std::filesystem::path DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative XDG_DATA_HOME is passed over, as the XDG convention asks for an
  // absolute path.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "kelvoran-service";
  const char* home = std::getenv("HOME");
  // Without HOME the directory lies under the current working directory.
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local/share/kelvoran-service";
}

// "HOST:PORT" into its parts; port 0 is allowed (a free one is picked).
Status HostPort(const std::string& flag, const std::string& v, std::string& host, std::uint16_t& port) {
  // Splitting at the last colon lets an IPv6 host through: "[::1]:80" gives the host "[::1]",
  // brackets kept, and port 80.
  const auto colon = v.rfind(':');
  const auto number = colon == std::string::npos ? std::nullopt : Integer(std::string_view(v).substr(colon + 1));
  // A missing colon, an empty host (":80") and an empty or non-numeric port ("host:") end here,
  // before `host` and `port` are touched.
  if (!number || *number < 0 || *number > 65535 || colon == 0) return Error(flag + " wants HOST:PORT, not " + v);
  host = v.substr(0, colon);
  port = static_cast<std::uint16_t>(*number);
  return {};
}

}  // namespace

// Written by hand beside ParseCommandLine: an option added there appears in the help only when it
// is added here too.
std::string Usage() {
  return "Usage:\n"
         "  kelvoran-service [--listen HOST:PORT] [--data DIR] [--database URL] [--base-domain DOMAIN]\n"
         "                   [--scheme http|https] [--upstream-url URL --upstream-model NAME --upstream-key-file FILE]\n"
         "                   [--speech-listen HOST:PORT] [--speech-tls-cert FILE --speech-tls-key FILE]\n"
         "                   [--speech-advertise HOST:PORT] [--trusted-proxy ADDRESS]... [--access-token-lifetime SECONDS]\n"
         "                   [--database-connections N] [--no-demo-account]\n"
         "  kelvoran-service user add LOGIN --name NAME --email EMAIL [--balance MINUTES] [--data DIR] [--database URL]\n"
         "      (reads the password as one line from standard input)\n"
         "  kelvoran-service user balance LOGIN MINUTES [--data DIR] [--database URL]\n"
         "  kelvoran-service model install NAME|URL|FILE [--sha256 HEX] [--name NAME] [--language ru] [--model-type TYPE]\n"
         "                   [--title TITLE] [--licence LICENCE] [--data DIR] [--database URL]\n"
         "      (NAME: a model of the built-in catalogue; URL: an http(s) address of a .tar.bz2, needs --sha256;\n"
         "       FILE: a local .tar.bz2)\n"
         "  kelvoran-service model list [--data DIR]\n"
         "  kelvoran-service model remove NAME [--data DIR]\n"
         "\n"
         "The database URL is sqlite:PATH (default: <data>/service.db) or postgresql://…\n"
         "Behind a load balancer: --speech-advertise names its gRPC address (what endpoint discovery answers), and\n"
         "--trusted-proxy its address, whose X-Forwarded-For then names the client (sign-in throttling).\n";
}

// A repeated option replaces its earlier value, except --trusted-proxy, which adds to a list.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like: in "--listen --data" the value is "--data".
    // Moving `i` on makes the loop skip the value; `a` still refers to the option itself, so the
    // error names the right one.
    auto value = [&](std::string& out) -> Status {
      if (i + 1 >= args.size()) return Error(a + " needs a value");
      out = args[++i];
      return {};
    };
    Status s;
    std::string v;
    // Help returns at once, skipping the later arguments and the checks below, but an error
    // earlier on the line has already won.
    if (a == "-h" || a == "--help") {
      cl.kind = CommandLine::Kind::kHelp;
      return cl;
    } else if (a == "--listen") {
      if (!(s = value(v)).ok()) return s.error();
      if (!(s = HostPort(a, v, cl.service.listen_host, cl.service.port)).ok()) return s.error();
    } else if (a == "--speech-listen") {
      if (!(s = value(v)).ok()) return s.error();
      if (!(s = HostPort(a, v, cl.speech_host, cl.speech_port)).ok()) return s.error();
    } else if (a == "--speech-tls-cert") {
      if (!(s = value(cl.speech_tls_cert)).ok()) return s.error();
    } else if (a == "--speech-tls-key") {
      if (!(s = value(cl.speech_tls_key)).ok()) return s.error();
    } else if (a == "--speech-advertise") {
      if (!(s = value(cl.speech_advertise)).ok()) return s.error();
      // The parts are only checked and then dropped; the option is kept as the text it was given.
      std::string host;
      std::uint16_t port = 0;
      if (!(s = HostPort(a, cl.speech_advertise, host, port)).ok()) return s.error();
    } else if (a == "--database-connections") {
      if (!(s = value(v)).ok()) return s.error();
      const auto n = Integer(v);
      // 0 is refused on the command line, because in the field it means that the option was not
      // given.
      if (!n || *n < 1 || *n > 256) return Error("--database-connections wants 1 to 256, not " + v);
      cl.database_connections = static_cast<std::size_t>(*n);
    } else if (a == "--no-demo-account") {
      cl.demo_account = false;
    } else if (a == "--trusted-proxy") {
      if (!(s = value(v)).ok()) return s.error();
      cl.service.trusted_proxies.push_back(v);
    } else if (a == "--access-token-lifetime") {
      if (!(s = value(v)).ok()) return s.error();
      const auto seconds = Integer(v);
      // The upper bound is seven days, 604800 seconds.
      if (!seconds || *seconds < 60 || *seconds > 7 * 24 * 3600) {
        return Error("--access-token-lifetime wants seconds from 60 to 604800, not " + v);
      }
      cl.service.access_token_lifetime = *seconds;
    } else if (a == "--data") {
      if (!(s = value(v)).ok()) return s.error();
      cl.data_dir = v;
    } else if (a == "--database") {
      if (!(s = value(cl.database_url)).ok()) return s.error();
    } else if (a == "--base-domain") {
      if (!(s = value(cl.service.base_domain)).ok()) return s.error();
    } else if (a == "--scheme") {
      if (!(s = value(cl.service.scheme)).ok()) return s.error();
      if (cl.service.scheme != "http" && cl.service.scheme != "https") return Error("--scheme is http or https");
    } else if (a == "--upstream-url") {
      if (!(s = value(cl.upstream_url)).ok()) return s.error();
    } else if (a == "--upstream-model") {
      if (!(s = value(cl.upstream_model)).ok()) return s.error();
    } else if (a == "--upstream-key-file") {
      if (!(s = value(cl.upstream_key_file)).ok()) return s.error();
    } else if (a == "--name") {
      if (!(s = value(cl.name)).ok()) return s.error();
    } else if (a == "--sha256") {
      if (!(s = value(v)).ok()) return s.error();
      cl.sha256 = v;
    } else if (a == "--language") {
      if (!(s = value(cl.language)).ok()) return s.error();
    } else if (a == "--model-type") {
      if (!(s = value(cl.model_type)).ok()) return s.error();
    } else if (a == "--title") {
      if (!(s = value(cl.title)).ok()) return s.error();
    } else if (a == "--licence") {
      if (!(s = value(cl.licence)).ok()) return s.error();
    } else if (a == "--email") {
      if (!(s = value(cl.email)).ok()) return s.error();
    } else if (a == "--balance") {
      if (!(s = value(v)).ok()) return s.error();
      cl.balance = Integer(v);
      if (!cl.balance || *cl.balance < 0) return Error("--balance wants a number of minutes, not " + v);
    } else if (a.starts_with("--")) {
      // Only two dashes mark an option. A word like "-x" goes on as positional and, standing
      // first, is reported as an unknown command.
      return Error("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }

  if (!positional.empty() && positional[0] == "model") {
    const std::string sub = positional.size() > 1 ? positional[1] : "";
    if (sub == "install") {
      // The count includes the words "model" and "install" themselves, so 3 means exactly one
      // argument.
      if (positional.size() != 3) return Error("model install wants one NAME, URL or FILE");
      cl.kind = CommandLine::Kind::kModelInstall;
      cl.model = positional[2];
    } else if (sub == "list") {
      if (positional.size() != 2) return Error("model list takes no arguments");
      cl.kind = CommandLine::Kind::kModelList;
    } else if (sub == "remove") {
      if (positional.size() != 3) return Error("model remove wants one NAME");
      cl.kind = CommandLine::Kind::kModelRemove;
      cl.model = positional[2];
    } else {
      return Error(sub.empty() ? "model wants install, list or remove" : "unknown command model " + sub);
    }
  } else if (!positional.empty()) {
    if (positional[0] != "user" || positional.size() < 2) return Error("unknown command " + positional[0]);
    if (positional[1] == "add") {
      if (positional.size() != 3) return Error("user add wants one LOGIN");
      // This can be checked only now, since --name and --email may come after the login.
      if (cl.name.empty() || cl.email.empty()) return Error("user add needs --name and --email");
      cl.kind = CommandLine::Kind::kUserAdd;
      cl.login = positional[2];
    } else if (positional[1] == "balance") {
      if (positional.size() != 4) return Error("user balance wants LOGIN MINUTES");
      cl.kind = CommandLine::Kind::kUserBalance;
      cl.login = positional[2];
      // The positional minutes replace any --balance given as an option. "-5" gets this far
      // because of its single dash, and the sign check refuses it.
      cl.balance = Integer(positional[3]);
      if (!cl.balance || *cl.balance < 0) return Error("user balance wants a number of minutes, not " + positional[3]);
    } else {
      return Error("unknown command user " + positional[1]);
    }
  }
  // --name is not in this list, because user add takes it as well.
  const bool model_flags = cl.sha256 || !cl.language.empty() || !cl.model_type.empty() || !cl.title.empty() ||
                           !cl.licence.empty();
  if (model_flags && cl.kind != CommandLine::Kind::kModelInstall) {
    return Error("--sha256, --language, --model-type, --title and --licence belong to model install");
  }
  // True when exactly one of the two is given; both or neither pass.
  if (cl.speech_tls_cert.empty() != cl.speech_tls_key.empty()) {
    return Error("--speech-tls-cert and --speech-tls-key go together");
  }
  // Any one of the three options calls for the other two.
  const bool any_upstream = !cl.upstream_url.empty() || !cl.upstream_model.empty() || !cl.upstream_key_file.empty();
  if (any_upstream && (cl.upstream_url.empty() || cl.upstream_model.empty() || cl.upstream_key_file.empty())) {
    return Error("--upstream-url, --upstream-model and --upstream-key-file go together");
  }
  // The data directory must be settled first, as the default database lies in it: --data /srv/k
  // gives "sqlite:/srv/k/service.db".
  if (cl.data_dir.empty()) cl.data_dir = DefaultDataDir();
  if (cl.database_url.empty()) cl.database_url = "sqlite:" + (cl.data_dir / "service.db").string();
  return cl;
}

}  // namespace kelvoran::service
