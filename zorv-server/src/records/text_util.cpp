/*
 * Returns a view of the first `count` characters, counted by decoding and not by bytes: two of
 * "éab" take three bytes.
 */
#include "records/text_util.hpp"

#include "util/utf8.hpp"

namespace zorv::handler {

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    i += util::decode_utf8(text, i).len;
  }
  return text.substr(0, i);
}

}  // namespace zorv::handler
