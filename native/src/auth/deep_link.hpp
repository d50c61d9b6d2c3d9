// The program's deep links (kelvoran://…): the service's pages send the user
// back with them after a sign-in, a payment, and with the authorization code of
// a sign-in. A code link is exchanged for a token only when its `state` is one
// that the page announced before it opened the sign-in page; each announced
// state is good for one link, and its exchange carries that sign-in's PKCE
// verifier.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_pool.hpp"
#include "settings/settings_service.hpp"

namespace kelvoran::auth {

// The first value of `key` in the link's query (the text after its first "?",
// up to a second one), decoded; empty when the query is malformed (a bad
// percent-escape, or ";" used as a separator), or the key is missing or empty.
std::string QueryValueOfDeeplink(std::string_view link, std::string_view key);
// The authorization code of a link, by the rules above.
std::string ExtractCodeFromDeeplink(std::string_view link);

// The sign-in states the page has announced and not yet used, each with the
// PKCE verifier of its sign-in.
class SignInStates {
 public:
  // Answers the challenge the sign-in page is to be opened with.
  std::string Announce(std::string state);
  // The state's verifier, and the state is used up, when it was announced.
  std::optional<std::string> Take(const std::string& state);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> states_;  // state -> verifier
};

class DeepLinks {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::ordered_json& data)>;

  DeepLinks(settings::SettingsService settings, Emit emit);
  ~DeepLinks();

  // Routes a link: "auth/…" and "payment/…" become events at once; a code link
  // is checked and exchanged on a worker of its own, one link at a time in
  // arrival order, so a slow token server never holds up the caller.
  void Open(const std::string& link);
  // Answers the PKCE challenge (S256) for the sign-in page of that state.
  std::string AnnounceSignInState(std::string state) { return states_.Announce(std::move(state)); }
  // Waits for the code links handed over so far (the program's end, tests).
  void Stop();

 private:
  void ExchangeCodeLink(const std::string& link);

  settings::SettingsService settings_;
  Emit emit_;
  SignInStates states_;
  TaskPool exchanges_{0, std::chrono::seconds(5), 1};
};

}  // namespace kelvoran::auth
