#include "auth_middleware/token_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::auth_middleware {

namespace {

constexpr std::string_view kTokenPrefix = "zorv_";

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

Result<AuthTokenStore> load_or_create_auth_token(const core::HomeLayout& home) {
  AuthTokenStore store;
  store.path = home.auth_token_path();
  if (auto made = util::create_dirs(store.path.parent_path()); !made) return fail(made.error());

  std::string token;
  std::error_code ec;
  if (!std::filesystem::exists(store.path, ec)) {
    auto made = generate_auth_token(store.path);
    if (!made) return fail(made.error());
    token = std::move(*made);
  } else {
    auto text = util::read_file(store.path);
    if (!text) return fail(text.error());
    if (!util::is_valid_utf8(*text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8"));
    }
    const auto trimmed = util::trim_ascii_whitespace(*text);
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

Result<std::optional<std::string>> read_auth_token(const core::HomeLayout& home) {
  const auto path = home.auth_token_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  if (!util::is_valid_utf8(*text)) return fail(CoreError::io("stream did not contain valid UTF-8"));
  const auto trimmed = util::trim_ascii_whitespace(*text);
  if (trimmed.size() < kMinStoredTokenLength) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

std::string current_auth_token(const AuthTokenStore& store) {
  return store.token ? store.token->get() : std::string();
}

Result<std::string> rotate_auth_token(const AuthTokenStore& store) {
  auto made = generate_auth_token(store.path);
  if (!made) return made;
  if (store.token) store.token->set(*made);
  return made;
}

}  // namespace zorv::auth_middleware
