#include "builtin_model.hpp"

#include <cctype>

namespace kelvoran::service {

namespace {

using json = nlohmann::json;

// A string member, or "" when it is absent or not a string.
std::string Str(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

// The text of a message's content: a string, or the text parts of a list.
std::string ContentText(const json& message) {
  if (!message.is_object() || !message.contains("content")) return {};
  const auto& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && Str(part, "type") == "text" && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

constexpr std::string_view kInlineMarkup = "\\`*_[]<>&|$~";
constexpr std::string_view kLineStartMarkup = "#-+=:";

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// One line of the user's text as Markdown that shows exactly that text:
// every character that can start inline markup is escaped, and so is what
// would make the line a block of its own (a heading, a list item, a
// definition, the underline of a heading, a table, indented code). A web
// address is an autolink "<…>", whose text is the address as written: left
// bare, the GitHub extension would link it and show the escapes inside it.
std::string VerbatimLine(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  // Leading blanks as character references: text, never indentation.
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) out += line[i] == ' ' ? "&#32;" : "&#9;";
  const std::size_t first = i;
  // An ordered list marker: up to nine digits, then "." or ")".
  std::size_t digits = 0;
  while (first + digits < line.size() && digits < 10 && line[first + digits] >= '0' && line[first + digits] <= '9') {
    ++digits;
  }
  const std::size_t list_mark = digits > 0 && digits < 10 ? first + digits : std::string_view::npos;
  while (i < line.size()) {
    const auto rest = line.substr(i);
    if (StartsWithFolded(rest, "http://") || StartsWithFolded(rest, "https://")) {
      std::size_t end = i;
      while (end < line.size() && static_cast<unsigned char>(line[end]) > ' ' && line[end] != '<' && line[end] != '>') {
        ++end;
      }
      out += '<';
      out += line.substr(i, end - i);
      out += '>';
      i = end;
      continue;
    }
    if (StartsWithFolded(rest, "www.")) {  // no link, the address as text
      out += line.substr(i, 3);
      out += "\\.";
      i += 4;
      continue;
    }
    const char ch = line[i];
    // Inline markup anywhere (emphasis, code, links, HTML, entities, tables, math); at the start of
    // the line, a heading, a list item, a rule, a heading's underline, a table's delimiter row.
    const bool escape = kInlineMarkup.find(ch) != std::string_view::npos ||
                        (i == first && kLineStartMarkup.find(ch) != std::string_view::npos) ||
                        (i == list_mark && (ch == '.' || ch == ')'));
    if (escape) out += '\\';
    out += ch;
    ++i;
  }
  return out;
}

// The text as a block quote that shows it as written: each line of it on a
// line of its own (a hard break between lines), an empty line as a paragraph
// break, and the quote never ends before the text does.
std::string Quote(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "> (пусто)\n";
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;  // CR LF is one line break
    start = i + 1;
  }
  auto blank = [](std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; };
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (blank(lines[k])) {
      out += ">\n";
      continue;
    }
    out += "> ";
    out += VerbatimLine(lines[k]);
    if (k + 1 < lines.size() && !blank(lines[k + 1])) out += '\\';  // a hard line break: the next line stays a line
    out += '\n';
  }
  return out;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::size_t Words(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string Reply(std::string_view lead, std::string_view quoted) {
  std::string out(lead);
  out += "\n\n";
  out += Quote(quoted);
  out += "\n| Показатель | Значение |\n|---|---|\n";
  out += "| Символов | " + std::to_string(CodePoints(quoted)) + " |\n";
  out += "| Слов | " + std::to_string(Words(quoted)) + " |\n";
  out += "\nИ формула для проверки: $E=mc^2$\n";
  return out;
}

// Arguments for a tool: every required string property set to `text`.
std::string ToolArguments(const json& function, const std::string& text) {
  json args = json::object();
  const json params = function.contains("parameters") ? function["parameters"] : json::object();
  if (params.is_object() && params.contains("required") && params["required"].is_array() &&
      params.contains("properties") && params["properties"].is_object()) {
    for (const auto& name : params["required"]) {
      if (!name.is_string()) continue;
      const auto key = name.get<std::string>();
      const auto& props = params["properties"];
      if (props.contains(key) && props[key].is_object() && Str(props[key], "type") == "string") args[key] = text;
    }
  }
  return args.dump();
}

}  // namespace

Result<ModelTurn> BuiltinModelAnswer(const json& request) {
  if (!request.is_object()) return Error("the request must be a JSON object");
  if (!request.contains("messages") || !request["messages"].is_array() || request["messages"].empty()) {
    return Error("messages must be a non-empty array");
  }
  const auto& messages = request["messages"];
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) return Error("every message needs a role");
  }
  ModelTurn turn;
  const auto& last = messages.back();
  if (last["role"] == "tool") {
    turn.text = Reply("**Инструмент ответил.** Вот его результат:", ContentText(last));
    return turn;
  }
  std::string user_text;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] == "user") {
      user_text = ContentText(*it);
      break;
    }
  }
  if (request.contains("tools") && request["tools"].is_array() && last["role"] == "user") {
    for (const auto& tool : request["tools"]) {
      if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) continue;
      const auto& function = tool["function"];
      const auto name = Str(function, "name");
      if (!name.empty() && user_text.find(name) != std::string::npos) {
        turn.tool_call = true;
        turn.tool_name = name;
        turn.arguments = ToolArguments(function, user_text);
        return turn;
      }
    }
  }
  turn.text = Reply("**Ответ встроенной модели.** Вы написали:", user_text);
  return turn;
}

std::vector<std::string> SplitIntoDeltas(std::string_view text) {
  // Three words with the spaces after them per piece; a piece never splits a character.
  std::vector<std::string> out;
  std::string piece;
  int words = 0;
  bool in_space = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space && in_space && ++words == 3) {
      out.push_back(std::move(piece));
      piece.clear();
      words = 0;
    }
    in_space = space;
    piece += c;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace kelvoran::service
