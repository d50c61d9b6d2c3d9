// The API host: /api/v1 for the program (bearer token on every call, every
// object checked against its owner) and the payment page for the browser.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/bounded_json.hpp"

#include "http_util.hpp"
#include "model_files_route.hpp"
#include "pages.hpp"
#include "routes.hpp"
#include "session_use.hpp"

namespace kelvoran::service {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kNoFunds = "Недостаточно средств";
// The model route's words for it: the client's error table looks for "balance" or "insufficient".
constexpr std::string_view kNoFundsForModel = "Недостаточно средств (insufficient balance)";
constexpr std::string_view kNoSession = "Сессия не найдена";
constexpr std::string_view kSessionClosed = "Сессия завершена";

// What one user may keep: templates enough for any use, each of a size no
// real template comes near, and lists answered a page at a time.
constexpr std::int64_t kMaxOwnTemplates = 200;
constexpr std::size_t kMaxTemplateBytes = 64 * 1024;
constexpr std::size_t kDefaultPage = 50;
constexpr std::size_t kMaxPage = 100;
constexpr std::string_view kTooManyTemplates =
    "Достигнут предел: не больше 200 своих шаблонов. Удалите ненужные, чтобы добавить новый.";
constexpr std::string_view kTemplateTooLarge = "Шаблон слишком большой: не больше 64 КБ.";
const std::vector<std::int64_t> kPaymentAmounts = {30, 60, 120};

// The payment page is opened with a ticket the program asks for just before
// (never with the access token, which a browser keeps in its history): good
// for one opening within five minutes. The page's form carries a ticket of its
// own, good for one top-up within half an hour.
constexpr std::string_view kPaymentLinkTicket = "payment-link";
// The purpose is stored with the ticket and compared in TicketUser, so a link ticket cannot stand
// in for a form ticket or the other way round.
constexpr std::string_view kPaymentFormTicket = "payment-form";
// Both lifetimes are added to c.Now(), so they must stay in the unit of that clock, seconds.
constexpr std::int64_t kPaymentLinkSeconds = 300;
constexpr std::int64_t kPaymentFormSeconds = 1800;

// Reads a whole positive decimal number, for the ids in paths and for the minutes of a top-up.
// "42" gives 42; "42a" stops before the end, "-5" parses but is not positive, and empty text or a
// number beyond 64 bits sets ec, so these all give nullopt.
std::optional<std::int64_t> ParseId(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

// The path under /api/v1 split into its segments; "" segments (doubled or
// trailing slashes) are dropped, so "session/" and "/session" name one resource.
std::vector<std::string_view> Segments(std::string_view path) {
  // The views point into the caller's path and hold no text of their own, so the request must
  // outlive them. "/session//ab/" gives "session" and "ab".
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    // With no slash left, substr takes the whole remainder as the last segment.
    const auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    // Needed for the loop to end: npos + 1 wraps to 0, and remove_prefix(0) would leave the same
    // path for the next turn.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The detail goes to the log and the client gets a general 500, so storage errors are not spelled
// out in answers.
Response ServerError(Context& c, const Error& e, std::string_view what) {
  c.log->WithFields({{"error", e}}).Error(what);
  return JsonMessage(500, "Internal Server Error");
}

// The caller, from the bearer token.
std::optional<User> Caller(Context& c, const Request& r, Response& refusal) {
  // Whenever this gives nullopt it has filled in refusal, which the caller then returns. Storage
  // is asked by the token's hash, the form in which tokens are stored.
  auto token = BearerToken(r.Header("authorization"));
  if (!token) {
    refusal = JsonMessage(401, "Unauthorized");
    return std::nullopt;
  }
  auto user = c.storage->FindUserByAccessToken(HashToken(*token), c.Now());
  if (!user.ok()) {
    refusal = ServerError(c, user.error(), "cannot read a token");
    return std::nullopt;
  }
  // Two layers: the outer result tells that storage failed, a 500; an empty value inside it tells
  // that no user goes with this token now, a 401.
  if (!*user) {
    refusal = JsonMessage(401, "Unauthorized");
    return std::nullopt;
  }
  // The row is a snapshot taken at the start of the request. Its balance does not follow a charge
  // made later in the same request, which is why SessionActive answers with the charged balance
  // instead.
  return std::move(**user);
}

// ---- templates

// A template as answered: the server's id first, then the record as it was sent.
ordered_json TemplateJson(const TemplateRow& row) {
  ordered_json out;
  out["id"] = row.id;
  auto body = ParseBoundedJson<ordered_json>(row.body);
  if (body.ok() && body->is_object()) {
    for (auto& [key, value] : body->items()) {
      if (key != "id") out[key] = value;
    }
  }
  return out;
}

// The template record a client sends: an object whose known keys have their types.
std::optional<std::string> CheckTemplate(const ordered_json& t) {
  // Gives the first problem found, or nullopt when the record may be stored. Keys not named here
  // are let through and stored with the rest. This test comes first because the lookups below need
  // an object.
  if (!t.is_object()) return "the template must be a JSON object";
  for (const char* key : {"code", "title", "description", "system", "template", "speaker", "microphone"}) {
    // contains must come before t[key]: on a const object, operator[] with a missing key is
    // undefined behaviour.
    if (t.contains(key) && !t[key].is_string()) return std::string(key) + " must be a string";
  }
  for (const char* key : {"roles", "fields", "mcpServers"}) {
    if (t.contains(key) && !t[key].is_object()) return std::string(key) + " must be an object";
  }
  if (t.contains("publicity") && !t["publicity"].is_boolean()) return "publicity must be a boolean";
  // get<std::string>() cannot throw here, since the loop above has already refused a title of
  // another type.
  if (!t.contains("title") || t["title"].get<std::string>().empty()) return "title is required";
  return std::nullopt;
}

// Call it only after CheckTemplate, because erase by key throws on anything but an object. The id
// lives in the row and not in the stored text, so one sent by a client is dropped.
std::string TemplateBody(ordered_json t) {
  t.erase("id");
  return t.dump();
}

// One page of a list: `limit` (1 to 100, 50 when not given) entries from
// `offset` of those that match `q`; "next" is the offset of the next page, or
// null after the last.
Response TemplateList(const std::vector<TemplateRow>& rows, const Fields& query) {
  const auto q = FieldValue(query, "q").value_or("");
  const auto number = [&](const char* key, std::size_t fallback) {
    const auto text = FieldValue(query, key);
    std::size_t value = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) return fallback;
    return value;
  };
  const std::size_t limit = std::clamp<std::size_t>(number("limit", kDefaultPage), 1, kMaxPage);
  const std::size_t offset = number("offset", 0);
  ordered_json list = ordered_json::array();
  std::size_t matched = 0;
  bool more = false;
  for (const auto& row : rows) {
    auto t = TemplateJson(row);
    if (!q.empty()) {
      const auto title = t.value("title", std::string());
      const auto description = t.value("description", std::string());
      if (!ContainsFolded(title, q) && !ContainsFolded(description, q)) continue;
    }
    if (matched++ < offset) continue;
    if (list.size() == limit) {
      more = true;
      break;
    }
    list.push_back(std::move(t));
  }
  ordered_json body{{"templates", std::move(list)}};
  body["next"] = more ? ordered_json(offset + limit) : ordered_json(nullptr);
  return Json(200, body);
}

Response ListScripts(Context& c, const Request& r, const User& me) {
  const auto query = ParseForm(r.query);
  const bool own = FieldValue(query, "own").value_or("false") == "true";
  auto rows = own ? c.storage->ListUserTemplates(me.id) : c.storage->ListPublicTemplates();
  if (!rows.ok()) return ServerError(c, rows.error(), "cannot list templates");
  return TemplateList(*rows, query);
}

// A template body as sent, read: nullopt, or the refusal.
std::optional<Response> ReadTemplate(const Request& r, ordered_json& out) {
  if (r.body.size() > kMaxTemplateBytes) return JsonMessage(413, kTemplateTooLarge);
  auto t = ParseBoundedJson<ordered_json>(r.body);
  if (!t.ok()) return JsonMessage(400, "the body is not JSON: " + t.error().Message());
  if (auto problem = CheckTemplate(*t)) return JsonMessage(400, *problem);
  out = std::move(*t);
  return std::nullopt;
}

Response UserScripts(Context& c, const Request& r, const User& me, std::string_view id_text) {
  const auto id = ParseId(id_text);
  if (!id) return JsonMessage(404, "Not Found");
  if (*id != me.id) return JsonMessage(403, "Forbidden");
  if (r.method == "GET") {
    auto rows = c.storage->ListUserTemplates(me.id);
    if (!rows.ok()) return ServerError(c, rows.error(), "cannot list templates");
    return TemplateList(*rows, ParseForm(r.query));
  }
  if (r.method != "POST") return JsonMessage(405, "Method Not Allowed");
  ordered_json t;
  if (auto refused = ReadTemplate(r, t)) return *refused;
  const auto body = TemplateBody(std::move(t));
  auto created = c.storage->CreateOwnTemplate(me.id, body, kMaxOwnTemplates);
  if (!created.ok()) return ServerError(c, created.error(), "cannot create a template");
  if (!*created) return JsonMessage(409, kTooManyTemplates);
  return Json(201, TemplateJson({**created, me.id, body}));
}

Response Script(Context& c, const Request& r, const User& me, std::string_view id_text) {
  const auto id = ParseId(id_text);
  if (!id) return JsonMessage(404, "Not Found");
  auto row = c.storage->FindTemplate(*id);
  if (!row.ok()) return ServerError(c, row.error(), "cannot read a template");
  // Another user's template is not even said to exist; a public one is seen but not changed.
  if (!*row || ((*row)->owner_id && *(*row)->owner_id != me.id)) return JsonMessage(404, "Not Found");
  if (r.method == "GET") return Json(200, TemplateJson(**row));
  if (r.method != "PUT" && r.method != "DELETE") return JsonMessage(405, "Method Not Allowed");
  if (!(*row)->owner_id) return JsonMessage(403, "Forbidden");
  if (r.method == "DELETE") {
    auto done = c.storage->DeleteTemplate(*id);
    if (!done.ok()) return ServerError(c, done.error(), "cannot delete a template");
    return Json(200, ordered_json{{"id", *id}, {"deleted", true}});
  }
  ordered_json t;
  if (auto refused = ReadTemplate(r, t)) return *refused;
  const auto body = TemplateBody(std::move(t));
  auto done = c.storage->UpdateTemplate(*id, body);
  if (!done.ok()) return ServerError(c, done.error(), "cannot update a template");
  if (!*done) return JsonMessage(404, "Not Found");
  return Json(200, TemplateJson({*id, me.id, body}));
}

// ---- sessions

Response OpenSession(Context& c, const Request& r, const User& me) {
  auto body = ParseBoundedJson(r.body);
  if (!body.ok() || !body->is_object() || !body->contains("type") || !(*body)["type"].is_string()) {
    return JsonMessage(400, "type must be \"remote\" or \"local\"");
  }
  const auto type = (*body)["type"].get<std::string>();
  if (type != "remote" && type != "local") return JsonMessage(400, "type must be \"remote\" or \"local\"");
  if (type == "remote" && me.balance <= 0) return JsonMessage(402, kNoFunds);
  SessionRow s;
  s.id = RandomToken(18);
  s.user_id = me.id;
  s.type = type;
  s.started_at = c.Now();
  s.last_seen_at = s.started_at;
  const std::string iam = RandomToken(32);
  if (auto st = c.storage->CreateSession(s, HashToken(iam)); !st.ok()) {
    return ServerError(c, st.error(), "cannot open a session");
  }
  c.log->WithFields({{"user_id", me.id}, {"session_id", s.id}, {"type", type}}).Info("session opened");
  return Json(200, ordered_json{{"sessionId", s.id}, {"type", type}, {"balance", me.balance}, {"iamToken", iam}});
}

// The caller's own session, or an answer that refuses it.
std::optional<SessionRow> OwnSession(Context& c, const User& me, std::string_view id, Response& refusal) {
  auto s = c.storage->FindSession(id);
  if (!s.ok()) {
    refusal = ServerError(c, s.error(), "cannot read a session");
    return std::nullopt;
  }
  // Another user's session gets the same answer as a missing one, so the answer does not tell
  // whether an id exists.
  if (!*s || (*s)->user_id != me.id) {
    refusal = JsonMessage(404, kNoSession);
    return std::nullopt;
  }
  return std::move(**s);
}

Response SessionActive(Context& c, const Request& r, const User& me, std::string_view id) {
  Response refusal;
  auto s = OwnSession(c, me, id, refusal);
  if (!s) return refusal;
  if (r.method == "PATCH") {
    if (!s->active) return JsonMessage(409, kSessionClosed);
    if (s->type == "remote" && me.balance <= 0) {
      return Json(402, ordered_json{{"message", kNoFunds}, {"currentBalance", 0}});
    }
    const auto now = c.Now();
    auto charged = c.storage->ChargeSession(s->id, MinutesDue(s->type, s->started_at, now), false, now);
    if (!charged.ok()) return ServerError(c, charged.error(), "cannot charge a session");
    if (!*charged) return JsonMessage(404, kNoSession);
    // Closed meanwhile (by the reaper, say): as for a session found closed.
    if (!(*charged)->active) return JsonMessage(409, kSessionClosed);
    return Json(200, ordered_json{{"currentBalance", (*charged)->balance}});
  }
  if (r.method == "DELETE") {
    const auto now = c.Now();
    auto charged = c.storage->ChargeSession(s->id, MinutesDue(s->type, s->started_at, now), true, now);
    if (!charged.ok()) return ServerError(c, charged.error(), "cannot close a session");
    if (!*charged) return JsonMessage(404, kNoSession);
    if (s->active) c.log->WithFields({{"user_id", me.id}, {"session_id", s->id}}).Info("session closed");
    return Json(200, ordered_json{{"inactive", true}, {"currentBalance", (*charged)->balance}});
  }
  return JsonMessage(405, "Method Not Allowed");
}

// Every refusal of the model route is an OpenAI error object: the SDK a client
// speaks it with reads the error's message, and nothing else of the body.
Response ChatRoute(Context& c, const Request& r, const User& me, std::string_view id) {
  if (r.method != "POST") return ModelRefusal(405, "Method Not Allowed", "invalid_request_error");
  Response refusal;
  auto s = OwnSession(c, me, id, refusal);
  if (!s) return refusal.status == 404 ? ModelRefusal(404, kNoSession, "invalid_request_error") : refusal;
  // Charged up to now before the model runs; the call is the session's sign of life.
  auto use = UseSession(*c.storage, *s, me.balance, c.Now());
  if (!use.ok()) return ServerError(c, use.error(), "cannot charge a session");
  switch (use->verdict) {
    case SessionVerdict::kAllowed: return HandleChatCompletions(c, r, *s);
    case SessionVerdict::kUnknown: return ModelRefusal(404, kNoSession, "invalid_request_error");
    case SessionVerdict::kClosed: return ModelRefusal(409, kSessionClosed, "invalid_request_error");
    case SessionVerdict::kLocal:
      return ModelRefusal(403, SessionRefusalText(SessionVerdict::kLocal), "invalid_request_error");
    case SessionVerdict::kNoMinutes: break;
  }
  return ModelRefusal(402, kNoFunds, "insufficient_quota", kNoFundsForModel);
}

// ---- payment page

// A ticket for the payment page's link, made for the caller.
Response PaymentTicket(Context& c, const Request& r, const User& me) {
  if (r.method != "POST") return JsonMessage(405, "Method Not Allowed");
  // The program gets the ticket itself and storage its hash. Payment takes it back through
  // TicketUser, which hashes what the link carries and looks for the same value.
  const std::string ticket = RandomToken(32);
  const TicketGrant grant{me.id, std::string(kPaymentLinkTicket)};
  if (auto st = c.storage->StoreTicket(HashToken(ticket), grant, c.Now() + kPaymentLinkSeconds); !st.ok()) {
    return ServerError(c, st.error(), "cannot store a payment ticket");
  }
  return Json(200, ordered_json{{"ticket", ticket}, {"expiresIn", kPaymentLinkSeconds}});
}

// The user a ticket of `purpose` was made for; the ticket is spent whatever the answer.
std::optional<User> TicketUser(Context& c, std::string_view ticket, std::string_view purpose) {
  // Expired, spent, unknown and wrong-purpose tickets and storage failures all end in nullopt, so
  // the page cannot tell them apart. Taking comes before the purpose is compared, so a ticket
  // shown at the wrong step is used up as well.
  if (ticket.empty()) return std::nullopt;
  auto grant = c.storage->TakeTicket(HashToken(ticket), c.Now());
  if (!grant.ok()) {
    c.log->WithFields({{"error", grant.error()}}).Error("cannot read a payment ticket");
    return std::nullopt;
  }
  if (!*grant || (*grant)->purpose != purpose) return std::nullopt;
  auto user = c.storage->FindUser((*grant)->user_id);
  if (!user.ok() || !*user) return std::nullopt;
  return std::move(**user);
}

// The payment route is read by a person in a browser, so its failures are mostly pages and not
// JSON.
Response PaymentFailed(int status, std::string_view text) {
  return Html(status, MessagePage("Ошибка оплаты", text));
}

// Runs without a bearer token: the user comes from the ticket alone. GET trades a link ticket for
// a page with a form ticket, and POST trades that one for a top-up.
Response Payment(Context& c, const Request& r) {
  // POST is read from the body alone and anything else from the query alone, so a POST must repeat
  // the callback in its form.
  const auto fields = ParseForm(r.method == "POST" ? std::string_view(r.body) : std::string_view(r.query));
  const auto callback = FieldValue(fields, "callback").value_or("");
  // The page returns only to the program's own payment address, never to one the link names.
  if (callback != c.options.payment_callback) return PaymentFailed(400, "Недопустимый адрес возврата.");
  if (r.method != "GET" && r.method != "POST") return JsonMessage(405, "Method Not Allowed");

  if (r.method == "GET") {
    // A link of an older program carries its access token: no longer taken.
    const auto ticket = FieldValue(fields, "ticket").value_or("");
    if (ticket.empty()) return PaymentFailed(401, "Сессия истекла. Войдите в приложение снова.");
    auto user = TicketUser(c, ticket, kPaymentLinkTicket);
    if (!user) {
      return PaymentFailed(401,
                           "Ссылка на оплату устарела или уже открывалась. Нажмите «Пополнить» в приложении ещё раз.");
    }
    // The link ticket is spent by now, so reloading the page's address ends in the 401 above. The
    // POST depends on this new ticket, and the page is not shown unless it was stored.
    const std::string form = RandomToken(32);
    const TicketGrant grant{user->id, std::string(kPaymentFormTicket)};
    if (auto st = c.storage->StoreTicket(HashToken(form), grant, c.Now() + kPaymentFormSeconds); !st.ok()) {
      c.log->WithFields({{"error", st.error()}}).Error("cannot store a payment form ticket");
      return PaymentFailed(500, "Не удалось открыть страницу оплаты. Попробуйте ещё раз.");
    }
    return Html(200, PaymentPage(form, callback, user->name, user->balance, kPaymentAmounts));
  }

  // The amount is checked before the ticket is taken, so a wrong choice does not use up the page.
  // "60" passes; "45" is a valid number but not in the list and is refused.
  const auto minutes = ParseId(FieldValue(fields, "minutes").value_or(""));
  if (!minutes || std::find(kPaymentAmounts.begin(), kPaymentAmounts.end(), *minutes) == kPaymentAmounts.end()) {
    return PaymentFailed(400, "Выберите сумму пополнения.");
  }
  // One top-up per page: a form sent twice (a double click, a reload) adds the minutes once.
  auto user = TicketUser(c, FieldValue(fields, "form").value_or(""), kPaymentFormTicket);
  if (!user) {
    return PaymentFailed(401,
                         "Страница оплаты устарела или уже использована. Проверьте баланс в приложении и при "
                         "необходимости нажмите «Пополнить» ещё раз.");
  }
  auto balance = c.storage->AddBalance(user->id, *minutes);
  if (!balance.ok() || !*balance) return PaymentFailed(500, "Не удалось пополнить баланс. Попробуйте ещё раз.");
  c.log->WithFields({{"user_id", user->id}, {"minutes", *minutes}}).Info("balance topped up");
  // callback equals the configured address by now. The parameters are joined on with "?", so that
  // address must not have a query of its own. For 60 minutes and a returned balance of 75 it ends
  // in "?status=success&minutes=60&balance=75".
  return Redirect(callback + "?status=success&minutes=" + std::to_string(*minutes) +
                  "&balance=" + std::to_string(**balance));
}

}  // namespace

// Order matters here: the payment page and the model files are answered before Caller, since
// neither carries a bearer token; everything after it has a known user in me.
Response HandleApi(Context& c, const Request& r) {
  if (r.path == "/payment") return Payment(c, r);
  constexpr std::string_view kPrefix = "/api/v1";
  std::string_view path = r.path;
  // The prefix must end at a segment border: "/api/v1" and "/api/v1/script" pass, "/api/v10" does
  // not.
  if (!path.starts_with(kPrefix) || (path.size() > kPrefix.size() && path[kPrefix.size()] != '/')) {
    return JsonMessage(404, "Not Found");
  }
  path.remove_prefix(kPrefix.size());
  // The segments are views into r.path and are passed on to the handlers, so r must stay unchanged
  // until the answer is made.
  const auto seg = Segments(path);
  // The speech models are offered to every desktop of the deployment, signed in or not.
  if (!seg.empty() && seg[0] == "models") {
    if (seg.size() > 2) return JsonMessage(404, "Not Found");
    // An empty name stands for the bare "models" path.
    return HandleModelFiles(c, r, seg.size() == 2 ? seg[1] : std::string_view());
  }

  const auto n = seg.size();
  // Worked out before the caller is known, because a 401 on this route must already have the shape
  // its client reads.
  const bool model_route =
      n == 5 && seg[0] == "session" && seg[2] == "main" && seg[3] == "chat" && seg[4] == "completions";
  Response refusal;
  auto me = Caller(c, r, refusal);
  if (!me) {
    if (model_route && refusal.status == 401) return ModelRefusal(401, "Unauthorized", "invalid_request_error");
    return refusal;
  }

  // The count is tested first in each route, which keeps the seg indexes in range. The handlers
  // get seg[1] as raw text and check it themselves.
  if (n == 2 && seg[0] == "user" && seg[1] == "info") {
    if (r.method != "GET") return JsonMessage(405, "Method Not Allowed");
    return Json(200, ordered_json{{"id", me->id}, {"name", me->name}, {"email", me->email}, {"balance", me->balance}});
  }
  if (n == 1 && seg[0] == "script") {
    if (r.method != "GET") return JsonMessage(405, "Method Not Allowed");
    return ListScripts(c, r, *me);
  }
  if (n == 3 && seg[0] == "user" && seg[2] == "script") return UserScripts(c, r, *me, seg[1]);
  if (n == 2 && seg[0] == "script") return Script(c, r, *me, seg[1]);
  if (n == 1 && seg[0] == "session") {
    if (r.method != "POST") return JsonMessage(405, "Method Not Allowed");
    return OpenSession(c, r, *me);
  }
  if (n == 3 && seg[0] == "session" && seg[2] == "active") return SessionActive(c, r, *me, seg[1]);
  if (model_route) return ChatRoute(c, r, *me, seg[1]);
  if (n == 2 && seg[0] == "payment" && seg[1] == "ticket") return PaymentTicket(c, r, *me);
  // Reached only with a valid token: without one, an unknown path under the prefix is answered
  // with 401.
  return JsonMessage(404, "Not Found");
}

}  // namespace kelvoran::service
