/*
 * Keeps a sorted index of the page's files and looks request paths up in it by binary search. Both
 * factories sort the index before returning it, and Resolve depends on that order. The entries own
 * nothing: they point into the embedded data or into the vector that FromFiles stores beside them.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/embedded_assets.hpp"

namespace kelvoran::shell {
namespace {

// Returns the text after the last dot of the last path segment: "/x.min.js" gives "js", while
// "/v1.2/page" gives nothing because its dot comes before the last slash.
std::string_view Extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"webp", "image/webp"},
  }};
  const auto ext = Extension(path);
  // The match is exact, so "PNG" in capitals falls through to the default type.
  for (const auto& [e, mime] : kTypes) {
    if (e == ext) return mime;
  }
  return "application/octet-stream";
}

AssetSource AssetSource::Embedded() {
  AssetSource s;
  for (const auto& f : EmbeddedFiles()) s.files_.push_back({f.path, MimeTypeFor(f.path), f.data, f.size});
  std::sort(s.files_.begin(), s.files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return s;
}

AssetSource AssetSource::FromFiles(std::vector<File> files) {
  AssetSource s;
  // The files move to their final place before the views below are taken. Copies of the source
  // share this vector, so their views stay valid; a result of Resolve holds no share and must not
  // outlive the last copy.
  s.owned_ = std::make_shared<const std::vector<File>>(std::move(files));
  for (const auto& f : *s.owned_) s.files_.push_back({f.path, MimeTypeFor(f.path), f.data.data(), f.data.size()});
  std::sort(s.files_.begin(), s.files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return s;
}

std::optional<AssetFile> AssetSource::Resolve(std::string_view request_path) const {
  auto find = [&](std::string_view p) -> std::optional<AssetFile> {
    const auto it = std::lower_bound(files_.begin(), files_.end(), p, [](const AssetFile& f, std::string_view v) {
      return f.path < v;
    });
    // lower_bound gives the first path not less than p, which may be a neighbour, so equality is
    // checked too.
    if (it != files_.end() && it->path == p) return *it;
    return std::nullopt;
  };
  if (request_path.empty() || request_path == "/") return find("/index.html");
  if (auto f = find(request_path)) return f;
  // Reached only after the exact lookup failed, so an existing file without an extension is served
  // as itself. A missing "/app.js" gives nothing instead of HTML.
  if (Extension(request_path).empty()) return find("/index.html");
  return std::nullopt;
}

}  // namespace kelvoran::shell
