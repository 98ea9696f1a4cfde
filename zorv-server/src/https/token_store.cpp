/*
 * Loads the server's auth token from its file under the home, makes a new one when the file is
 * absent or holds too little, and shares it in memory through a SharedToken. Generation writes the
 * file before it returns the token, so loading and rotation publish only a token whose write
 * succeeded. load_or_create_auth_token comes first, since it fills the path and the shared token
 * that reading and rotating rely on.
 */
#include "https/token_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "util/files.hpp"
#include "util/sha256.hpp"

namespace zorv::https {

namespace {

constexpr std::string_view kTokenPrefix = "zorv_";

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut short by the end of the
    // text is refused instead of read past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses a code point spelled with more bytes than it needs: C1 81 decodes to (1 << 6) | 1 =
    // 65, which is below 0x80. Surrogates and values above 0x10FFFF are refused too.
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Gives a view into the caller's text, which must outlive it; text of nothing but whitespace gives
// an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> generate_auth_token(const std::filesystem::path& path) {
  std::array<std::uint8_t, kTokenRandomBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(CoreError::io("secure random generator failed"));
  }
  std::string token = std::string(kTokenPrefix) + util::to_hex(bytes.data(), bytes.size());
  if (auto ok = util::write_file_atomic(path, token + "\n", util::kSecretFileMode); !ok) {
    return fail(ok.error());
  }
  return token;
}

Result<AuthTokenStore> load_or_create_auth_token(const HomeLayout& home) {
  AuthTokenStore store;
  store.path = home.auth_token_path();
  std::error_code ec;
  std::filesystem::create_directories(store.path.parent_path(), ec);
  if (ec) return fail(CoreError::io(ec, store.path.parent_path()));

  std::string token;
  if (!std::filesystem::exists(store.path, ec)) {
    auto made = generate_auth_token(store.path);
    if (!made) return fail(made.error());
    token = std::move(*made);
  } else {
    auto text = util::read_file(store.path);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8"));
    }
    const auto trimmed = trim(*text);
    // Measured after trimming, so the newline that generate_auth_token appends does not count. A
    // shorter token, or a blank file, is replaced on disk by a new one.
    if (trimmed.size() >= kMinStoredTokenLength) {
      token = std::string(trimmed);
    } else {
      auto made = generate_auth_token(store.path);
      if (!made) return fail(made.error());
      token = std::move(*made);
    }
  }
  store.token = std::make_shared<SharedToken>(std::move(token));
  return store;
}

std::string current_auth_token(const AuthTokenStore& store) {
  return store.token ? store.token->get() : std::string();
}

// If the write fails, the error is returned before the shared token is touched, so the old token
// stays in use.
Result<std::string> rotate_auth_token(const AuthTokenStore& store) {
  auto made = generate_auth_token(store.path);
  if (!made) return made;
  if (store.token) store.token->set(*made);
  return made;
}

}  // namespace zorv::https
