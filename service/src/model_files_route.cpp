/*
 * Answers requests for the installed models: a JSON list, or one model's archive as a file body.
 * Each request reads the store afresh and considers the models whose archive is still there. For
 * an archive the order is lookup, size, If-None-Match, then If-Range and Range, which ends in a
 * 304, 416, 206 or 200. The archive's SHA-256 from the manifest serves as the entity tag
 * throughout.
 */
#include "model_files_route.hpp"

#include <charconv>
#include <fstream>
#include <optional>

#include "http_util.hpp"
#include "speech_models/model_installer.hpp"
#include "speech_models/model_store.hpp"

namespace kelvoran::service {

namespace {

constexpr std::string_view kArchiveSuffix = ".tar.bz2";

// Archive() strips the same suffix to get the name back, so the two have to change together.
std::string ArchiveUrl(const std::string& name) { return "/api/v1/models/" + name + std::string(kArchiveSuffix); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be digits: an empty text, a sign, trailing characters or a value beyond 64
// bits all give nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// One byte range of a Range header, for a body of `size` bytes.
struct ByteRange {
  bool satisfiable = true;
  // Both ends belong to the range, so first 0 and last 99 mean 100 bytes.
  std::uint64_t first = 0, last = 0;  // inclusive
};

// Nullopt when the header is to be ignored (the whole body is sent): not a
// single well-formed bytes range.
std::optional<ByteRange> ParseRange(std::string_view header, std::uint64_t size) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  if (header.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole body instead
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto from = Trim(header.substr(0, dash));
  const auto to = Trim(header.substr(dash + 1));
  if (from.empty()) {  // the last N bytes
    const auto n = Number(to);
    if (!n) return std::nullopt;
    // Also keeps size - 1 below from wrapping around when the body is empty.
    if (*n == 0 || size == 0) return ByteRange{false};
    // For 2000 bytes, "bytes=-500" gives 1500 to 1999; an N larger than the body gives all of it.
    return ByteRange{true, size - std::min(*n, size), size - 1};
  }
  const auto first = Number(from);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto n = Number(to);
    // An end before the start makes the header malformed, which means it is ignored, not answered
    // with 416.
    if (!n || *n < *first) return std::nullopt;
    // An end past the body is cut to its last byte: "bytes=1500-9999" of 2000 bytes ends at 1999.
    last = std::min(last, *n);
  }
  // A start at or past the end can't be met. With an empty body every start lands here.
  if (*first >= size) return ByteRange{false};
  return ByteRange{true, *first, last};
}

// Whether an If-None-Match (or If-Range) value names this entity tag.
bool Matches(std::string_view header, const std::string& etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    auto tag = Trim(header.substr(0, comma));
    // The weak marker is dropped, so W/"x" and "x" compare as equal.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// The installed models whose archive was kept, with it.
std::vector<std::pair<speech_models::InstalledModel, std::filesystem::path>> Served(const Context& c) {
  std::vector<std::pair<speech_models::InstalledModel, std::filesystem::path>> out;
  if (c.options.model_root.empty()) return out;
  const speech_models::ModelStore store(c.options.model_root);
  for (auto& model : store.List()) {
    // The archive is looked up before the model is moved from; the order matters.
    if (auto archive = store.Archive(model)) out.emplace_back(std::move(model), std::move(*archive));
  }
  return out;
}

Response List(const Context& c) {
  std::vector<speech_models::CatalogueEntry> entries;
  for (auto& [model, archive] : Served(c)) entries.push_back({model.manifest, ArchiveUrl(model.manifest.name)});
  return Json(200, speech_models::CatalogueToJson(entries));
}

Response Archive(const Context& c, const Request& r, std::string_view file) {
  if (!file.ends_with(kArchiveSuffix)) return JsonMessage(404, "Not Found");
  const std::string_view name = file.substr(0, file.size() - kArchiveSuffix.size());
  std::optional<std::pair<speech_models::InstalledModel, std::filesystem::path>> found;
  for (auto& served : Served(c)) {
    if (served.first.manifest.name == name) found = std::move(served);
  }
  if (!found) return JsonMessage(404, "Not Found");

  // Shared ownership lets the response keep the open stream after this function has returned.
  auto in = std::make_shared<std::ifstream>(found->second, std::ios::binary);
  if (!*in || !in->seekg(0, std::ios::end)) return JsonMessage(404, "Not Found");
  // The position at the end of the file is the size that lengths and ranges are worked out from.
  const auto end = in->tellg();
  if (end < 0) return JsonMessage(404, "Not Found");
  const auto size = static_cast<std::uint64_t>(end);

  Response response;
  response.content_type = "application/x-bzip2";
  // The double quotes are part of an entity tag's syntax, and Matches() compares with them
  // included.
  const std::string etag = "\"" + found->first.manifest.archive_sha256 + "\"";
  response.headers = {{"ETag", etag}, {"Accept-Ranges", "bytes"}};
  response.head_only = r.method == "HEAD";
  // Checked before any range, so a client that already holds this archive gets a 304 even if it
  // also asks for a part.
  if (const auto none_match = r.Header("if-none-match"); !none_match.empty() && Matches(none_match, etag)) {
    response.status = 304;
    // No body; the length announced is the one a 200 would have.
    response.file = network::FileBody{nullptr, size};
    response.head_only = true;
    return response;
  }
  std::optional<ByteRange> range;
  const auto if_range = r.Header("if-range");
  // With If-Range the part is sent if the tag still matches; otherwise the whole archive goes out,
  // so a resumed download doesn't join pieces of two different archives. A date in If-Range
  // matches no tag and has the same effect.
  if (const auto header = r.Header("range"); !header.empty() && (if_range.empty() || Matches(if_range, etag))) {
    range = ParseRange(header, size);
  }
  if (range && !range->satisfiable) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    response.content_type.clear();
    return response;
  }
  std::uint64_t first = 0, length = size;
  if (range) {
    response.status = 206;
    first = range->first;
    // One is added because both ends are included: 1500 to 1999 is 500 bytes.
    length = range->last - range->first + 1;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(range->last) + "/" + std::to_string(size));
  }
  // Needed even without a range, where it goes back to 0: measuring the size left the stream at
  // its end.
  in->seekg(static_cast<std::streamoff>(first));
  response.file = network::FileBody{std::move(in), length};
  return response;
}

}  // namespace

Response HandleModelFiles(Context& c, const Request& r, std::string_view file) {
  // HEAD is accepted for an archive but not for the list.
  if (r.method != "GET" && !(r.method == "HEAD" && !file.empty())) return JsonMessage(405, "Method Not Allowed");
  if (file.empty()) return List(c);
  return Archive(c, r, file);
}

}  // namespace kelvoran::service
