/*
 * Carries a request that needs the client's input across several round trips. open_input_round
 * either starts a new chain id or opens the echoed requestState; the call then reads answers
 * through response, and ask seals the chain id, the asked keys and the call's own state into the
 * next requestState. RequestStateSeal signs that text with a secret loaded on first use, while
 * RoundRecords keeps a folder per chain id whose exclusively created files fix the first answers
 * and the single effect. Without a seal nothing can be asked; without records a retry counts only
 * what it carries itself.
 */
#include "mcp/input_rounds.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>

#include "mcp/worker_pool.hpp"
#include "platform/file_status.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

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

// Takes only what hex() writes: lower-case digits in pairs. "4a" gives (4 << 4) | 10 = 74; an odd
// length or any other character gives nullopt, while empty text gives an empty string.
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

// Signs the context line followed by the payload, so seal and open must both come through here to
// agree. nullopt means that HMAC failed or did not give 32 bytes.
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

// A recorded answer or kept value is written by this server; anything far larger is not.
constexpr std::uint64_t kMaxRecordBytes = 8 * 1024 * 1024;
constexpr auto kTurnPoll = std::chrono::milliseconds(20);

// The id becomes a folder name under the records directory. With neither dots nor slashes allowed,
// it cannot name a path outside that directory.
bool is_chain_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// The name is appended to "kept-" to form a file name, so path separators and dots are kept out.
bool is_record_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

// Tells three cases apart: an absent file gives an empty optional, a file that cannot be read or
// parsed gives an error, and anything else gives its value. A damaged record is therefore not
// mistaken for a question without an answer.
Result<std::optional<Json>> read_record(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().kind == platform::ReadFailure::NotFound) return std::optional<Json>{};
    return fail(platform::read_error_to_core(text.error(), path));
  }
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    return fail(
        CoreError::internal("round record '" + path.filename().string() + "' is unreadable"));
  }
  return std::optional<Json>(std::move(value));
}

// What an answer that could not be recorded counts as: nothing it would allow happens.
const Json& unrecorded_answer() {
  static const Json kCancel{{"action", "cancel"}};
  return kCancel;
}

bool declares(const Json& capabilities, std::string_view name) {
  if (!capabilities.is_object()) return false;
  const auto it = capabilities.find(name);
  return it != capabilities.end() && it->is_object();
}

}  // namespace

// Creates the folder when it is absent, so even a lookup such as answer or effect_used leaves one
// behind. The parent is made first because the chain's folder lies inside it.
Result<std::filesystem::path> RoundRecords::folder(const std::string& chain) const {
  if (!is_chain_id(chain)) return fail(CoreError::internal("not a request of this server"));
  const auto path = dir_ / chain;
  if (auto made = platform::ensure_directory(dir_, 0700); !made) return fail(made.error());
  if (auto made = platform::ensure_directory(path, 0700); !made) return fail(made.error());
  return path;
}

// The cutoff is 600 s of state lifetime plus a 60 s margin, so a folder last written over 660 s
// ago is removed. This is best effort: errors end the scan or skip an entry and are not reported
// to the caller.
void RoundRecords::drop_expired() const {
  const auto oldest = std::filesystem::file_time_type::clock::now() - kRequestStateLifetime -
                      std::chrono::minutes(1);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!is_chain_id(it->path().filename().string())) continue;
    // symlink_status does not follow links, so a link that happens to be named like a chain id is
    // passed over, as is a plain file.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(it->path(), entry_ec))) {
      continue;
    }
    const auto written = std::filesystem::last_write_time(it->path(), entry_ec);
    if (!entry_ec && written < oldest) std::filesystem::remove_all(it->path(), entry_ec);
  }
}

Result<std::optional<Json>> RoundRecords::answer(const std::string& chain,
                                                 std::string_view key) const {
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  // The key is hex-encoded because it may hold characters that a file name cannot: "a/b" becomes
  // "answer-612f62".
  return read_record(*dir / ("answer-" + hex(key)));
}

Result<Json> RoundRecords::settle_answer(const std::string& chain, std::string_view key,
                                         const Json& answer) const {
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  const auto path = *dir / ("answer-" + hex(key));
  // Exclusive creation decides which answer counts. If two retries bring "accept" and "decline" at
  // once, one creates the file and gets its own answer back, while the other finds the file there
  // and reads the recorded one.
  auto created = platform::create_file_exclusive(path, answer.dump(), 0600);
  if (!created) return fail(created.error());
  if (*created) return answer;
  auto recorded = read_record(path);
  if (!recorded) return fail(recorded.error());
  // The file existed a moment ago, so an empty result means it was removed in between; that is an
  // error, not permission to use the new answer.
  if (!*recorded) return fail(CoreError::internal("round record vanished"));
  return std::move(**recorded);
}

Result<bool> RoundRecords::effect_used(const std::string& chain) const {
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  // Only the presence of the file matters, as claim_effect writes it empty. Links are not
  // followed, so even a dangling one counts as used.
  return std::filesystem::exists(std::filesystem::symlink_status(*dir / "effect", ec));
}

// Creating the file is the test and the claim in one step, so of several callers at most one gets
// true. Checking effect_used first and then creating would leave a gap between the two.
Result<bool> RoundRecords::claim_effect(const std::string& chain) const {
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  return platform::create_file_exclusive(*dir / "effect", "", 0600);
}

Result<std::optional<Json>> RoundRecords::kept(const std::string& chain,
                                               std::string_view name) const {
  if (!is_record_name(name)) return fail(CoreError::internal("not a record name"));
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  return read_record(*dir / ("kept-" + std::string(name)));
}

Status RoundRecords::keep(const std::string& chain, std::string_view name,
                          const Json& value) const {
  if (!is_record_name(name)) return fail(CoreError::internal("not a record name"));
  drop_expired();
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  return util::write_file_atomic(*dir / ("kept-" + std::string(name)), value.dump(), 0600);
}

Status RoundRecords::take_turn(const std::string& chain, platform::FileLock& held,
                               std::chrono::steady_clock::time_point deadline) const {
  drop_expired();
  auto dir = folder(chain);
  if (!dir) return fail(dir.error());
  // Waiting for another retry, which may run a batch for a while, this worker hands its place
  // to another thread.
  std::optional<WorkerPool::ClientWait> waiting;
  for (;;) {
    auto taken = held.try_acquire_or_error(*dir / "turn.lock");
    if (!taken) return fail(taken.error());
    if (*taken) {
      // The folder is kept while any state of the request may still come back: it lives at
      // least as long as one issued during this turn.
      std::error_code ec;
      // Refreshes the write time that drop_expired compares with its cutoff, so a long-lived chain
      // is not swept away while its newest state is still valid. A failure here does not cost the
      // caller its turn.
      std::filesystem::last_write_time(*dir, std::filesystem::file_time_type::clock::now(), ec);
      return {};
    }
    // Set only after a first failed try, so a turn that is free at once never gives up the
    // worker's place. It then stays in force until this function returns.
    if (!waiting) waiting.emplace();
    // Tested after the lock attempt, so the lock is tried at least once even when the deadline has
    // already passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(CoreError::approval_required(
          "another retry of this request is still being answered; send it again once that one "
          "is done"));
    }
    std::this_thread::sleep_for(kTurnPoll);
  }
}

// The mutex is held while the source runs, so concurrent first calls load the secret once. Only a
// good secret is stored; after a failure the next call asks the source again.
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
  // The binding and the expiry lie inside the signed payload, so changing either one breaks the
  // MAC just as changing the state does.
  const std::string payload =
      Json{{"bind", std::string(binding)}, {"exp", unix_seconds(expires)}, {"state", state}}.dump();
  const auto mac = mac_of(*key, payload);
  if (!mac) return fail(CoreError::internal("request state could not be sealed"));
  // The result is "v1.<payload in hex>.<MAC in hex>". Hex contains no dots, so the two separators
  // are the only ones and open can split on them.
  return std::string(kStateVersion) + "." + hex(payload) + "." +
         util::to_hex(mac->data(), mac->size());
}

std::expected<Json, std::string> RequestStateSeal::open(
    std::string_view sealed, std::string_view binding,
    std::chrono::system_clock::time_point now) const {
  const std::string refused = "requestState failed verification";
  // The checks run from cheap to costly: size, shape and MAC first, then parsing, binding and
  // expiry. Every failure up to the member checks gives the same message, so it does not tell
  // which one refused the text.
  if (sealed.size() > kMaxStateBytes) return std::unexpected(refused);
  const auto first = sealed.find('.');
  const auto last = sealed.rfind('.');
  if (first == std::string_view::npos || first == last ||
      sealed.substr(0, first) != kStateVersion) {
    return std::unexpected(refused);
  }
  // In "v1.7b7d.<MAC>" the dots are at 2 and 7, so the payload is the 4 characters from index 3.
  // An extra dot would fall inside this part, where unhex refuses it.
  const auto payload = unhex(sealed.substr(first + 1, last - first - 1));
  const auto given = unhex(sealed.substr(last + 1));
  // The MAC must be exactly 32 bytes, because the comparison below reads that many from it.
  if (!payload || !given || given->size() != 32) return std::unexpected(refused);
  auto key = secret();
  if (!key) return std::unexpected(refused);
  const auto mac = mac_of(*key, *payload);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guessed MAC was right.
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
  // The expiry second itself is already too late: with "exp" 1600, a state opens at 1599 and is
  // refused at 1600.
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
    // declares has shown that the member exists, which indexing a const Json requires. {} and
    // {"form":{},"url":{}} allow a form, while {"url":{}} alone does not.
    const Json& modes = capabilities_["elicitation"];
    // A capability that names no mode is form mode.
    return modes.contains("form") || !modes.contains("url");
  }
  if (method == "sampling/createMessage") return declares(capabilities_, "sampling");
  if (method == "roots/list") return declares(capabilities_, "roots");
  return false;
}

std::optional<Json> InputRound::response(std::string_view key) const {
  if (!state_) return std::nullopt;
  // An answer counts only if the sealed state lists its key, so a client cannot volunteer answers
  // to questions that were not put to it.
  const bool asked = std::ranges::find(asked_, key) != asked_.end();
  const auto it = responses_.find(key);
  const bool carried = asked && it != responses_.end();
  const auto* records = this->records();
  if (records == nullptr) {
    if (!carried) return std::nullopt;
    return *it;
  }
  if (carried) {
    // Even an answer that looks new goes through the records, which may give back an earlier and
    // different one. If it cannot be settled, it counts as a cancel.
    auto settled = records->settle_answer(chain_, key, *it);
    if (!settled) return unrecorded_answer();
    return std::move(*settled);
  }
  // Reached when this retry carries no usable answer for the key. An answer from an earlier round
  // is still found here, although asked_ names only the questions of the latest one.
  auto recorded = records->answer(chain_, key);
  // A failed lookup counts as a cancel for a question that was asked, and as no answer for one
  // that was not.
  if (!recorded) return asked ? std::optional<Json>(unrecorded_answer()) : std::nullopt;
  return std::move(*recorded);
}

Result<bool> InputRound::effect_used() const {
  const auto* records = this->records();
  if (records == nullptr || !state_) return false;
  return records->effect_used(chain_);
}

Result<bool> InputRound::claim_effect() const {
  const auto* records = this->records();
  // With nothing to record the claim in, the caller may go ahead, but claimed_here_ stays false
  // because no claim was made.
  if (records == nullptr || !state_) return true;
  auto claimed = records->claim_effect(chain_);
  if (claimed && *claimed) claimed_here_ = true;
  return claimed;
}

Result<std::optional<Json>> InputRound::kept(std::string_view name) const {
  const auto* records = this->records();
  if (records == nullptr || !state_) return std::optional<Json>{};
  return records->kept(chain_, name);
}

// Unlike kept, this needs no state: a first request already has its chain id, and ask seals that
// id, so the retry finds the value under the same chain.
Status InputRound::keep(std::string_view name, const Json& value) const {
  const auto* records = this->records();
  if (records == nullptr) return fail(CoreError::internal("this server keeps no round records"));
  return records->keep(chain_, name, value);
}

Status InputRound::take_turn(platform::FileLock& held) const {
  const auto* records = this->records();
  if (records == nullptr || !state_) return {};
  return records->take_turn(chain_, held, std::chrono::steady_clock::now() + kRetryTurnWait);
}

Result<Json> InputRound::ask(Json requests, const Json& state) const {
  if (!seal_) return fail(CoreError::internal("this server cannot ask the client"));
  // The keys are copied before `requests` is moved into the result. Sealed as "asked", they come
  // back as asked_ and decide which answers response accepts.
  std::vector<std::string> keys;
  if (requests.is_object()) {
    for (const auto& [key, _] : requests.items()) keys.push_back(key);
  }
  // The caller's state is nested under "call", so its members cannot clash with the round's own.
  // open_input_round hands back just that part as state().
  const Json sealed_state{{"asked", std::move(keys)}, {"chain", chain_}, {"call", state}};
  auto sealed =
      seal_->seal(binding_, sealed_state, std::chrono::system_clock::now() + kRequestStateLifetime);
  if (!sealed) return fail(sealed.error());
  return Json{{"inputRequests", std::move(requests)},
              {"requestState", std::move(*sealed)},
              {"resultType", std::string(kResultTypeInputRequired)}};
}

bool takes_input_rounds(std::string_view method) {
  return std::ranges::find(kMethodsWithRounds, method) != std::end(kMethodsWithRounds);
}

std::string request_binding(std::string_view method, const Json& params) {
  // Params that are not an object count as {}. For "tools/call" with
  // {"name":"x","requestState":"..."}, the digest covers "tools/call", a newline and {"name":"x"},
  // which is the same text the first request gave.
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
  round->carries_answers_ = answers.is_object();
  // Answers that no sealed state vouches for answer nothing this server asked: they are
  // ignored, and the request is served as a first one, which asks again for what it needs.
  if (state.is_null()) {
    // state_ stays empty here, which is what marks a first request for response, effect_used, kept
    // and take_turn.
    round->chain_ = util::new_uuid_string();
    return round;
  }
  if (answers.is_object()) round->responses_ = answers;
  // Without a seal there is no secret to check the state against, so it is refused rather than
  // ignored.
  if (!seal) return std::unexpected(invalid("requestState failed verification"));
  auto opened = seal->open(state.get_ref<const std::string&>(), binding, now);
  if (!opened) return std::unexpected(invalid(opened.error()));
  // Sealed by this server in `ask`: the call's own state, its request and what it asked.
  const auto chain = opened->find("chain");
  const auto asked = opened->find("asked");
  const auto call = opened->find("call");
  // The iterators are read only after these tests: find gives end() for a missing member, and for
  // a value that is not an object. The chain id is checked again because it will name a folder.
  if (!opened->is_object() || chain == opened->end() || !chain->is_string() ||
      !is_chain_id(chain->get_ref<const std::string&>()) || asked == opened->end() ||
      !asked->is_array() || call == opened->end()) {
    return std::unexpected(invalid("requestState failed verification"));
  }
  round->chain_ = chain->get<std::string>();
  for (const auto& key : *asked) {
    if (key.is_string()) round->asked_.push_back(key.get<std::string>());
  }
  // Setting state_ turns the round into a retry. A "call" of null still counts, since the optional
  // then holds a null value and is not empty.
  round->state_ = *call;
  return round;
}

}  // namespace zorv::mcp
