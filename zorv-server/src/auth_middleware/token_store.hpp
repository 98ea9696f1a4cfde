#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::auth_middleware {

// A text behind a read-write lock, shared by the token store and the authentication layer
// so that a rotation takes effect from the next request on.
class SharedToken {
 public:
  explicit SharedToken(std::string token) : token_(std::move(token)) {}
  [[nodiscard]] std::string get() const {
    std::shared_lock lock(mutex_);
    return token_;
  }
  void set(std::string token) {
    std::unique_lock lock(mutex_);
    token_ = std::move(token);
  }

 private:
  // Guards token_; every method may be called from any thread.
  mutable std::shared_mutex mutex_;
  std::string token_;
};

inline constexpr std::size_t kTokenRandomBytes = 32;
inline constexpr std::size_t kMinStoredTokenLength = 32;

// The bearer token file and the current token. Copies share the same token.
struct AuthTokenStore {
  std::filesystem::path path;
  std::shared_ptr<SharedToken> token;
};

// Reads `auth_token`, or makes a new token when the file is missing or too short.
Result<AuthTokenStore> load_or_create_auth_token(const core::HomeLayout& home);
// The token `auth_token` holds now, without making one: nothing when the file is missing or
// too short to be a token (a running server may hold another then).
Result<std::optional<std::string>> read_auth_token(const core::HomeLayout& home);
std::string current_auth_token(const AuthTokenStore& store);
// Writes a new token to the file first; the in-memory token changes only when that worked.
Result<std::string> rotate_auth_token(const AuthTokenStore& store);
// "zorv_" and 64 hex digits of fresh random bytes, written (0600, atomically) to `path`.
Result<std::string> generate_auth_token(const std::filesystem::path& path);

}  // namespace zorv::auth_middleware
