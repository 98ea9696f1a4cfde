#include "harnesses/config_files.hpp"

#include <sstream>
#include <system_error>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected("Is a directory (os error 21)");
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  if (!util::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " at line " << e.source().begin.line << ", column "
        << e.source().begin.column;
    return std::unexpected(out.str());
  }
}

std::string write_toml(const toml::table& table) {
  std::ostringstream out;
  out << table << '\n';
  return out.str();
}

std::string write_json_document(const Json& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

std::optional<unsigned> mode_for(const fs::path& path, bool secret) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!ec && fs::exists(st)) return static_cast<unsigned>(st.permissions() & fs::perms::mask);
  if (secret) return util::kSecretFileMode;
  return std::nullopt;
}

}  // namespace

Status replace_config_file(const fs::path& path, std::string_view text, bool secret) {
  return util::write_file_atomic(path, text, mode_for(path, secret));
}

Status copy_config_file(const fs::path& from, const fs::path& to, bool secret) {
  auto text = util::read_file(from);
  if (!text) return fail(text.error());
  return util::write_file_atomic(to, *text, mode_for(to, secret));
}

}  // namespace zorv::harnesses
