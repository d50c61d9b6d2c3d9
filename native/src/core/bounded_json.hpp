// JSON read with a bound on nesting: a document nested deeper than the bound is
// refused while it is read, before anything recursive (copying, comparing,
// writing it out) could run out of stack on it. A syntax error is an error value
// with the parser's message, never an exception.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelvoran {

// Deep enough for any document this program reads or is sent.
inline constexpr std::size_t kMaxJsonDepth = 64;

namespace detail {

template <class Json>
class BoundedDocument : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedDocument(Json& out, std::size_t max_depth) : Base(out, false), max_depth_(max_depth) {}

  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    message = e.what();
    return false;
  }

  std::string message;

 private:
  bool Enter() {
    if (++depth_ <= max_depth_) return true;
    message = "nested deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }

  const std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace detail

// Parses `text` (one JSON value, nothing after it but white space); nesting
// deeper than `max_depth` arrays and objects is an error.
template <class Json = nlohmann::json>
Result<Json> ParseBoundedJson(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  Json document;
  detail::BoundedDocument<Json> sax(document, max_depth);
  if (!Json::sax_parse(text, &sax)) return Error(sax.message.empty() ? std::string("not JSON") : sax.message);
  return document;
}

}  // namespace kelvoran
