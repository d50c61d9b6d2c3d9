/*
 * Builds the browser pages as complete HTML strings, with texts in Russian. Each page function
 * puts its body together from small helpers and hands it to Document, which adds the head, the
 * style and the frame. Nothing is remembered between requests: the sign-in and registration pages
 * carry the authorization query in hidden fields, and in the links that lead from one page to the
 * other. Text values are HTML-escaped where they are put into the markup, and query values are
 * percent-encoded first when they go into an address.
 */
#include "pages.hpp"

#include "http_util.hpp"

namespace kelvoran::service {

namespace {

// Put inline into every page, so that a page needs no second request for a stylesheet.
constexpr std::string_view kStyle = R"(<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#14161b;
color:#e7e9ee;font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif}
main{width:360px;padding:32px;border-radius:14px;background:#1f232b;box-shadow:0 10px 30px rgba(0,0,0,.4)}
h1{margin:0 0 6px;font-size:22px}p.lead{margin:0 0 20px;color:#9aa3b2;font-size:14px}
label{display:block;margin:12px 0 4px;font-size:13px;color:#b6bdca}
input[type=text],input[type=password],input[type=email]{box-sizing:border-box;width:100%;padding:10px 12px;
border:1px solid #353b47;border-radius:8px;background:#14161b;color:#e7e9ee;font-size:15px}
button{margin-top:20px;width:100%;padding:11px;border:0;border-radius:8px;background:#4f7cff;color:#fff;
font-size:15px;font-weight:600;cursor:pointer}button:hover{background:#3f6cf0}
.error{margin:12px 0 0;padding:10px 12px;border-radius:8px;background:#4a1f24;color:#ffb4bc;font-size:14px}
.alt{margin-top:18px;text-align:center;font-size:14px;color:#9aa3b2}a{color:#8fb0ff}
.amounts{display:flex;gap:10px}.amounts form{flex:1}.balance{font-size:28px;font-weight:700;margin:4px 0 16px}
</style>)";

// The title is escaped here, but the body is inserted as it stands: callers pass finished HTML and
// escape the values in it themselves. A title that was already escaped would show its entities.
std::string Document(std::string_view title, std::string_view body) {
  std::string out = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  out += HtmlEscape(title);
  out += "</title>";
  out += kStyle;
  out += "</head><body><main>";
  out += body;
  out += "</main></body></html>";
  return out;
}

// Only the value is escaped; the name is meant to be a literal from this code.
std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + HtmlEscape(value) + "\">";
}

// No error gives no markup, so the pages can append the result without asking.
std::string ErrorBlock(std::string_view error) {
  if (error.empty()) return {};
  return "<p class=\"error\" role=\"alert\">" + HtmlEscape(error) + "</p>";
}

// The sign-in address carries `redirect_uri`; the registration address carries `response_mode`
// instead, when there is one. A state of "a&b" becomes "a%26b" and cannot split the query. The
// separators are plain "&", so the result still needs HtmlEscape inside an attribute.
std::string QueryOf(const AuthQuery& q, bool signup) {
  std::string out = "?client_id=" + PercentEncode(q.client_id) + "&response_type=" + PercentEncode(q.response_type) +
                    "&scope=" + PercentEncode(q.scope) + "&state=" + PercentEncode(q.state);
  if (signup) {
    if (!q.response_mode.empty()) out += "&response_mode=" + PercentEncode(q.response_mode);
  } else {
    out += "&redirect_uri=" + PercentEncode(q.redirect_uri);
  }
  out += "&code_challenge=" + PercentEncode(q.code_challenge) +
         "&code_challenge_method=" + PercentEncode(q.code_challenge_method);
  return out;
}

}  // namespace

// `login` fills the field again after a failed attempt; the password has to be typed anew.
std::string LoginPage(const AuthQuery& query, std::string_view error, std::string_view login) {
  std::string body = "<h1>Вход в Kelvoran</h1><p class=\"lead\">Войдите, чтобы продолжить в приложении.</p>";
  body += "<form method=\"post\" action=\"/login/oauth/authorize\">";
  // The form's action has no query of its own, so the parameters must travel as hidden fields or
  // the POST would lose them.
  body += Hidden("client_id", query.client_id) + Hidden("response_type", query.response_type) +
          Hidden("scope", query.scope) + Hidden("state", query.state) + Hidden("redirect_uri", query.redirect_uri) +
          Hidden("code_challenge", query.code_challenge) + Hidden("code_challenge_method", query.code_challenge_method);
  body += "<label for=\"username\">Логин</label><input type=\"text\" id=\"username\" name=\"username\" "
          "autocomplete=\"username\" required autofocus value=\"" + HtmlEscape(login) + "\">";
  body += "<label for=\"password\">Пароль</label><input type=\"password\" id=\"password\" name=\"password\" "
          "autocomplete=\"current-password\" required>";
  body += ErrorBlock(error);
  body += "<button type=\"submit\">Войти</button></form>";
  // A copy, because the registration link needs a response mode that this page's own query may
  // lack.
  AuthQuery signup = query;
  signup.response_mode = "query";
  body += "<p class=\"alt\">Нет аккаунта? <a href=\"/signup/" + PercentEncode(query.client_id) +
          HtmlEscape(QueryOf(signup, true)) + "\">Зарегистрироваться</a></p>";
  return Document("Вход — Kelvoran", body);
}

// The client's id travels in the path of the form's action, which is why it is not among the
// hidden fields here as it is on the sign-in page.
std::string SignupPage(const AuthQuery& query, std::string_view error, const SignupValues& values) {
  std::string body = "<h1>Регистрация</h1><p class=\"lead\">Создайте аккаунт Kelvoran.</p>";
  body += "<form method=\"post\" action=\"/signup/" + HtmlEscape(PercentEncode(query.client_id)) + "\">";
  body += Hidden("response_type", query.response_type) + Hidden("scope", query.scope) + Hidden("state", query.state) +
          Hidden("response_mode", query.response_mode) + Hidden("code_challenge", query.code_challenge) +
          Hidden("code_challenge_method", query.code_challenge_method);
  body += "<label for=\"username\">Логин</label><input type=\"text\" id=\"username\" name=\"username\" "
          "autocomplete=\"username\" required autofocus value=\"" + HtmlEscape(values.login) + "\">";
  body += "<label for=\"name\">Имя</label><input type=\"text\" id=\"name\" name=\"name\" autocomplete=\"name\" "
          "required value=\"" + HtmlEscape(values.name) + "\">";
  body += "<label for=\"email\">Электронная почта</label><input type=\"email\" id=\"email\" name=\"email\" "
          "autocomplete=\"email\" required value=\"" + HtmlEscape(values.email) + "\">";
  body += "<label for=\"password\">Пароль</label><input type=\"password\" id=\"password\" name=\"password\" "
          "autocomplete=\"new-password\" required minlength=\"8\">";
  body += ErrorBlock(error);
  body += "<button type=\"submit\">Зарегистрироваться</button></form>";
  AuthQuery login = query;
  body += "<p class=\"alt\">Уже есть аккаунт? <a href=\"/login/oauth/authorize" + HtmlEscape(QueryOf(login, false)) +
          "\">Войти</a></p>";
  return Document("Регистрация — Kelvoran", body);
}

// Each amount is a form of its own, so the pressed button decides which `minutes` is posted:
// amounts of 30 and 60 give the buttons "+30" and "+60". All the forms carry the same ticket. An
// empty list leaves only the balance on the page.
std::string PaymentPage(std::string_view form_ticket, std::string_view callback, std::string_view name,
                        std::int64_t balance, const std::vector<std::int64_t>& amounts) {
  std::string body = "<h1>Пополнение баланса</h1><p class=\"lead\">" + HtmlEscape(name) + ", выберите, сколько минут добавить.</p>";
  body += "<div>Сейчас на балансе</div><div class=\"balance\">" + std::to_string(balance) + " мин.</div>";
  body += "<div class=\"amounts\">";
  for (auto minutes : amounts) {
    body += "<form method=\"post\" action=\"/payment\">" + Hidden("form", form_ticket) +
            Hidden("callback", callback) + Hidden("minutes", std::to_string(minutes)) + "<button type=\"submit\">+" +
            std::to_string(minutes) + " мин.</button></form>";
  }
  body += "</div>";
  return Document("Пополнение баланса — Kelvoran", body);
}

// The title is escaped here for the heading; Document gets the raw one and escapes it again for
// its own use.
std::string MessagePage(std::string_view title, std::string_view text) {
  return Document(title, "<h1>" + HtmlEscape(title) + "</h1><p class=\"lead\">" + HtmlEscape(text) + "</p>");
}

}  // namespace kelvoran::service
