#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth_middleware/token_store.hpp"
#include "http/http_types.hpp"

namespace zorv::auth_middleware {

inline constexpr std::size_t kMaxValidatedBodyBytes = 4 * 1024 * 1024;
inline constexpr int kHeaderMismatchCode = -32020;
inline constexpr std::string_view kBearerChallenge = "Bearer realm=\"zorv-mcp\"";

// The allowed origins, replaced as a whole when the network settings change.
class OriginList {
 public:
  explicit OriginList(std::vector<std::string> origins) : origins_(std::move(origins)) {}
  void replace(std::vector<std::string> origins) {
    std::unique_lock lock(mutex_);
    origins_ = std::move(origins);
  }
  [[nodiscard]] std::vector<std::string> copy() const {
    std::shared_lock lock(mutex_);
    return origins_;
  }
  // Runs `normalize_origin` under the read lock.
  [[nodiscard]] bool allows(std::string_view origin) const;

 private:
  // Guards origins_; every method may be called from any thread.
  mutable std::shared_mutex mutex_;
  std::vector<std::string> origins_;
};

// Two shared handles; copies share the data.
struct McpAuthState {
  std::shared_ptr<auth_middleware::SharedToken> token;
  std::shared_ptr<OriginList> allowed_origins;
};

// The token of the single "bearer" Authorization value, if any.
std::optional<std::string> parse_bearer_token(const http::Request& request);
// Whether the origin, trimmed, stripped of trailing '/' and lower-cased, equals an entry.
bool normalize_origin(std::string_view origin, const std::vector<std::string>& allowed);
// Equality of the SHA-256 digests, compared in constant time; an empty stored token never
// matches.
bool tokens_match(std::string_view presented, std::string_view stored);

// The checks of Origin and bearer token, which need only the request's headers: the refusal,
// or nothing when both pass. Run before the body is read, and again by the layer below.
std::optional<http::Response> screen_caller(const McpAuthState& state,
                                            const http::Request& request);

// Checks Origin, bearer token and Mcp-Method/Mcp-Name against the body, then hands the
// request (without Authorization) to `next`; every refusal is a complete response.
void mcp_auth_middleware(const McpAuthState& state, http::Request request,
                         const http::Handler& next, http::Responder respond);
// `next` behind the layer.
http::Handler wrap(McpAuthState state, http::Handler next);

}  // namespace zorv::auth_middleware
