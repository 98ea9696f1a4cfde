/*
 * Turns the configured hub address into a base URL through checks that each return early, so the
 * host test only sees text that already parsed as an https URI.
 */
#include "models/hf_mirror.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "util/unicode_space.hpp"

namespace zorv::models {

Result<std::string> normalize_hf_mirror_url(const std::optional<std::string_view>& raw) {
  const std::string_view trimmed = raw ? util::trim_unicode_whitespace(*raw) : std::string_view{};
  if (trimmed.empty()) return std::string(kDefaultHfHubUrl);

  // The absolute-URI grammar demands a scheme and allows no fragment, so bare text such as "hub/x"
  // fails here.
  const auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) {
    return fail(CoreError::config(fmt::format("Invalid Hugging Face mirror URL '{}': {}", trimmed,
                                              parsed.error().message())));
  }
  if (parsed->scheme_id() != boost::urls::scheme::https) {
    return fail(CoreError::config("Hugging Face mirror URL must use https://"));
  }
  // A generic URI may omit the host; a web address may not.
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return fail(CoreError::config(
        fmt::format("Invalid Hugging Face mirror URL '{}': empty host", trimmed)));
  }
  // The file resolver appends "/api/..." to this base, so a kept slash would be doubled there.
  std::string_view out = trimmed;
  while (out.ends_with('/')) out.remove_suffix(1);
  return std::string(out);
}

}  // namespace zorv::models
