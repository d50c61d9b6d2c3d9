// What a new database starts with: three public templates and a demo account.
#include <nlohmann/json.hpp>

#include "service.hpp"

namespace kelvoran::service {

namespace {

using ordered_json = nlohmann::ordered_json;

// `type` repeats the key under which the role is stored, "microphone" or "speaker".
ordered_json Role(std::string_view type, std::string_view name) {
  return ordered_json{{"type", type}, {"name", name}};
}

// `key` has to match both the field's name in `fields` and the placeholder in the system text:
// "position" fills {position}. The default value is null, so the template itself supplies no text
// for the field.
ordered_json Field(std::string_view key, std::string_view title, std::string_view display) {
  return ordered_json{{"fieldKey", key}, {"title", title}, {"type", "text"}, {"displayType", display}, {"defaultValue", nullptr}};
}

// Builds the templates in memory; SeedTemplates stores each one as dumped JSON. ordered_json keeps
// the keys in the order written here. A braced list of pairs that start with a string becomes an
// object, so each entry must keep that shape.
std::vector<ordered_json> SeedTemplateList() {
  std::vector<ordered_json> list;
  list.push_back(ordered_json{
      {"code", "interview"},
      {"title", "Собеседование"},
      {"description", "Подсказки кандидату во время собеседования: вопросы интервьюера, ответы на них и уточнения."},
      {"system",
       "Ты — опытный наставник, который помогает кандидату пройти собеседование на должность «{position}». "
       "Опыт кандидата: {experience}. Тебе приходят реплики интервьюера и кандидата. Когда интервьюер задаёт "
       "вопрос, предложи кандидату краткий и точный ответ с опорой на его опыт: сначала суть в одном-двух "
       "предложениях, затем два-три тезиса. Если вопрос технический, дай правильный ответ и пример. "
       "Отвечай по-русски, в Markdown, без вступлений."},
      {"template", "{message}"},
      {"roles", ordered_json{{"microphone", Role("microphone", "Кандидат")}, {"speaker", Role("speaker", "Интервьюер")}}},
      {"fields", ordered_json{{"position", Field("position", "Должность", "basic")},
                              {"experience", Field("experience", "Опыт кандидата", "multiline")}}},
      {"publicity", true}});
  // This template and the next have no `fields`, because their system texts hold no placeholders
  // to fill.
  list.push_back(ordered_json{
      {"code", "sales_call"},
      {"title", "Звонок клиенту"},
      {"description", "Помощь менеджеру в продаже: выявление потребностей, ответы на возражения, следующий шаг."},
      {"system",
       "Ты — помощник менеджера по продажам во время звонка. По репликам клиента определи его потребности и "
       "возражения и подскажи менеджеру, что сказать дальше: короткий ответ на возражение, уточняющий вопрос "
       "и предложение следующего шага. Отвечай по-русски, кратко, в Markdown."},
      {"template", "{message}"},
      {"roles", ordered_json{{"microphone", Role("microphone", "Менеджер")}, {"speaker", Role("speaker", "Клиент")}}},
      {"publicity", true}});
  list.push_back(ordered_json{
      {"code", "meeting_summary"},
      {"title", "Итоги встречи"},
      {"description", "Краткое изложение обсуждения: решения, задачи с ответственными и открытые вопросы."},
      {"system",
       "Ты ведёшь протокол рабочей встречи. По присланным репликам участников составь краткое изложение: "
       "принятые решения, задачи с ответственными и сроками, открытые вопросы. Не выдумывай того, чего не "
       "было сказано. Отвечай по-русски, в Markdown, списками."},
      {"template", "{message}"},
      {"roles", ordered_json{{"microphone", Role("microphone", "Я")}, {"speaker", Role("speaker", "Участники")}}},
      {"publicity", true}});
  return list;
}

}  // namespace

// The claim comes before any write, and a caller that does not get it leaves with success and
// stores nothing. The templates are created without an owner, and the first one that cannot be
// stored ends the loop with an error.
Status SeedTemplates(Storage& storage) {
  auto first = storage.Claim("seed_templates");
  if (!first.ok()) return first.error();
  if (!*first) return {};
  for (const auto& t : SeedTemplateList()) {
    auto id = storage.CreateTemplate(std::nullopt, t.dump());
    if (!id.ok()) return Error::Wrap("cannot store the public templates: ", id.error());
  }
  return {};
}

// There are three answers: an error, an empty optional when no account was made by this call, and
// the password when one was.
Result<std::optional<std::string>> EnsureDemoAccount(Storage& storage, PasswordCost cost) {
  auto first = storage.Claim("demo_account");
  if (!first.ok()) return first.error();
  if (!*first) return std::optional<std::string>();
  // Twelve random bytes give 16 characters. Storage receives only the hash, so the return value is
  // the one way the password leaves this function.
  const std::string password = RandomToken(12);
  auto hash = HashPassword(password, cost);
  if (!hash.ok()) return hash.error();
  auto id = storage.CreateUser({"demo", "Демо", "demo@localhost", *hash, 60});
  // The outer result tells of a storage failure; the optional inside it is empty when the name is
  // taken, which is not treated as an error.
  if (!id.ok()) return id.error();
  if (!*id) return std::optional<std::string>();  // someone made a "demo" account already
  return std::optional<std::string>(password);
}

}  // namespace kelvoran::service
