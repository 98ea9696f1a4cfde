#include "mcp/input_rounds.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/sha256.hpp"

namespace zorv::mcp {

namespace {

constexpr std::string_view kStateVersion = "v1";
// Keeps the MAC of a request state apart from anything else the same secret might sign.
constexpr std::string_view kMacContext = "zorv request state v1\n";
// A state is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxStateBytes = 64 * 1024;

constexpr std::string_view kMethodsWithRounds[] = {"tools/call", "prompts/get", "resources/read"};

std::string hex(std::string_view bytes) {
  return util::to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> mac_of(const std::string& secret,
                                                   std::string_view payload) {
  std::string message(kMacContext);
  message.append(payload);
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

RpcError invalid(std::string_view what) {
  return RpcError{kInvalidParams, "Invalid params: " + std::string(what), {}};
}

bool declares(const Json& capabilities, std::string_view name) {
  if (!capabilities.is_object()) return false;
  const auto it = capabilities.find(name);
  return it != capabilities.end() && it->is_object();
}

}  // namespace

Result<std::string> RequestStateSeal::secret() const {
  std::lock_guard lock(mutex_);
  if (!secret_) {
    auto loaded = source_ ? source_() : fail(CoreError::internal("no request-state secret"));
    if (!loaded) return fail(loaded.error());
    if (loaded->size() < 32) return fail(CoreError::internal("request-state secret is too short"));
    secret_ = std::move(*loaded);
  }
  return *secret_;
}

Result<std::string> RequestStateSeal::seal(std::string_view binding, const Json& state,
                                           std::chrono::system_clock::time_point expires) const {
  auto key = secret();
  if (!key) return fail(key.error());
  const std::string payload =
      Json{{"bind", std::string(binding)}, {"exp", unix_seconds(expires)}, {"state", state}}.dump();
  const auto mac = mac_of(*key, payload);
  if (!mac) return fail(CoreError::internal("request state could not be sealed"));
  return std::string(kStateVersion) + "." + hex(payload) + "." +
         util::to_hex(mac->data(), mac->size());
}

std::expected<Json, std::string> RequestStateSeal::open(
    std::string_view sealed, std::string_view binding,
    std::chrono::system_clock::time_point now) const {
  const std::string refused = "requestState failed verification";
  if (sealed.size() > kMaxStateBytes) return std::unexpected(refused);
  const auto first = sealed.find('.');
  const auto last = sealed.rfind('.');
  if (first == std::string_view::npos || first == last ||
      sealed.substr(0, first) != kStateVersion) {
    return std::unexpected(refused);
  }
  const auto payload = unhex(sealed.substr(first + 1, last - first - 1));
  const auto given = unhex(sealed.substr(last + 1));
  if (!payload || !given || given->size() != 32) return std::unexpected(refused);
  auto key = secret();
  if (!key) return std::unexpected(refused);
  const auto mac = mac_of(*key, *payload);
  if (!mac || CRYPTO_memcmp(mac->data(), given->data(), mac->size()) != 0) {
    return std::unexpected(refused);
  }
  // Signed by this server from here on: its members have the forms it wrote.
  const Json opened = Json::parse(*payload, nullptr, false);
  if (!opened.is_object() || !opened.contains("bind") || !opened["bind"].is_string() ||
      !opened.contains("exp") || !opened["exp"].is_number_integer() || !opened.contains("state")) {
    return std::unexpected(refused);
  }
  if (opened["bind"].get<std::string>() != binding) {
    return std::unexpected(std::string("requestState was issued for another request"));
  }
  if (opened["exp"].get<std::int64_t>() <= unix_seconds(now)) {
    return std::unexpected(
        std::string("requestState has expired; send the request again without inputResponses and "
                    "requestState"));
  }
  return opened["state"];
}

bool InputRound::can_ask(std::string_view method) const {
  if (!seal_) return false;
  if (method == "elicitation/create") {
    if (!declares(capabilities_, "elicitation")) return false;
    const Json& modes = capabilities_["elicitation"];
    // A capability that names no mode is form mode.
    return modes.contains("form") || !modes.contains("url");
  }
  if (method == "sampling/createMessage") return declares(capabilities_, "sampling");
  if (method == "roots/list") return declares(capabilities_, "roots");
  return false;
}

std::optional<Json> InputRound::response(std::string_view key) const {
  const auto it = responses_.find(key);
  if (it == responses_.end()) return std::nullopt;
  return *it;
}

Result<Json> InputRound::ask(Json requests, const Json& state) const {
  if (!seal_) return fail(CoreError::internal("this server cannot ask the client"));
  auto sealed =
      seal_->seal(binding_, state, std::chrono::system_clock::now() + kRequestStateLifetime);
  if (!sealed) return fail(sealed.error());
  return Json{{"inputRequests", std::move(requests)},
              {"requestState", std::move(*sealed)},
              {"resultType", std::string(kResultTypeInputRequired)}};
}

bool takes_input_rounds(std::string_view method) {
  return std::ranges::find(kMethodsWithRounds, method) != std::end(kMethodsWithRounds);
}

std::string request_binding(std::string_view method, const Json& params) {
  Json salient = params.is_object() ? params : Json::object();
  for (const char* member : {"_meta", "inputResponses", "requestState"}) salient.erase(member);
  return util::sha256_hex(std::string(method) + "\n" + salient.dump());
}

std::expected<std::shared_ptr<const InputRound>, RpcError> open_input_round(
    std::string_view method, const Json& params, const Json& client_capabilities,
    std::shared_ptr<const RequestStateSeal> seal, std::chrono::system_clock::time_point now) {
  const Json none;
  const Json& state =
      params.is_object() && params.contains("requestState") ? params["requestState"] : none;
  const Json& answers =
      params.is_object() && params.contains("inputResponses") ? params["inputResponses"] : none;
  if (!state.is_null() && !state.is_string()) {
    return std::unexpected(invalid("requestState must be a string"));
  }
  if (!answers.is_null() && !answers.is_object()) {
    return std::unexpected(invalid("inputResponses must be an object"));
  }
  std::string binding = request_binding(method, params);
  auto round = std::make_shared<InputRound>(client_capabilities, binding, seal);
  // Answers that no sealed state vouches for answer nothing this server asked: they are
  // ignored, and the request is served as a first one, which asks again for what it needs.
  if (state.is_null()) return round;
  if (answers.is_object()) round->responses_ = answers;
  if (!seal) return std::unexpected(invalid("requestState failed verification"));
  auto opened = seal->open(state.get_ref<const std::string&>(), binding, now);
  if (!opened) return std::unexpected(invalid(opened.error()));
  round->state_ = std::move(*opened);
  return round;
}

}  // namespace zorv::mcp
