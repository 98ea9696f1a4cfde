/*
 * Finds and sets headers without regard to ASCII case, and cuts the query off a request target.
 */
#include "http/http_types.hpp"

#include "util/text.hpp"

namespace zorv::http {

// The first match wins. The view points into this request and lasts only as long as its header.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // "/a?b=1" gives "/a"; without a '?' find returns npos and the whole target is kept.
  return t.substr(0, t.find('?'));
}

void Response::set_header(std::string name, std::string value) {
  // Replaces the first match's value and keeps its spelling and place.
  for (auto& h : headers) {
    if (util::ascii_iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace zorv::http
