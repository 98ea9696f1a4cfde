// The rounds of a stateless request that asks its client for input: what may be asked of which
// client, and which retries are refused before any handler sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "mcp/input_rounds.hpp"
#include "temp_home.hpp"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using mcp::Json;

// Wraps one fixed secret in a callable, so seals built from equal strings can open each other's
// states and seals from different strings cannot. No records are passed here, so rounds opened
// with such a seal have none to share.
std::shared_ptr<const mcp::RequestStateSeal> seal_with(std::string secret) {
  return std::make_shared<const mcp::RequestStateSeal>(
      [secret = std::move(secret)]() -> Result<std::string> { return secret; });
}

const auto kSeal = seal_with(std::string(64, 'a'));
// Tests copy this before adding retry fields, because a state is bound to the call it was issued
// for and must be presented with these same arguments.
const Json kCall{{"arguments", {{"key", "k"}}}, {"name", "memory_commit"}};

// The state a first request of `kCall` is handed.
std::string first_state(const std::shared_ptr<const mcp::RequestStateSeal>& seal = kSeal) {
  // Params without `requestState` open a first round. The capabilities are empty, yet `ask` is
  // expected to succeed: the check on what a client declared is `can_ask`, which a caller makes
  // separately.
  auto round = mcp::open_input_round("tools/call", kCall, Json::object(), seal);
  EXPECT_TRUE(round.has_value());
  // "approval" is the key a retry must answer under, and `{"n": 7}` is the value sealed into the
  // state, which the retry reads back through `state()`.
  auto asked = (*round)->ask(Json{{"approval", Json::object()}}, Json{{"n", 7}});
  EXPECT_TRUE(asked.has_value());
  EXPECT_EQ((*asked)["resultType"], "input_required");
  return (*asked)["requestState"].get<std::string>();
}

TEST(InputRounds, AsksOnlyWhatTheClientDeclared) {
  struct Case {
    Json capabilities;
    bool elicit, sample, roots;
  };
  // An empty `elicitation` object counts as form support, while one naming only `url` does not,
  // and neither does a bare `true`, since the capability has to be an object.
  const Case cases[] = {
      {Json::object(), false, false, false},
      {{{"elicitation", Json::object()}}, true, false, false},
      {{{"elicitation", {{"form", Json::object()}}}}, true, false, false},
      {{{"elicitation", {{"url", Json::object()}}}}, false, false, false},
      {{{"elicitation", true}}, false, false, false},
      {{{"sampling", Json::object()}, {"roots", Json::object()}}, false, true, true},
  };
  for (const auto& c : cases) {
    auto round = mcp::open_input_round("tools/call", kCall, c.capabilities, kSeal);
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ((*round)->can_ask("elicitation/create"), c.elicit) << c.capabilities.dump();
    EXPECT_EQ((*round)->can_ask("sampling/createMessage"), c.sample) << c.capabilities.dump();
    EXPECT_EQ((*round)->can_ask("roots/list"), c.roots) << c.capabilities.dump();
  }
  // A server without a seal asks nobody.
  auto unsealed =
      mcp::open_input_round("tools/call", kCall, Json{{"elicitation", Json::object()}}, nullptr);
  // Opening still succeeds with a null seal, because a first request has no state to verify; only
  // asking is off, even for a client that declared elicitation.
  ASSERT_TRUE(unsealed.has_value());
  EXPECT_FALSE((*unsealed)->can_ask("elicitation/create"));
}

TEST(InputRounds, RetryOpensItsStateAndAnswers) {
  Json retry = kCall;
  // The state was issued for the bare `kCall`, so this retry passing shows that `requestState`,
  // `inputResponses` and `_meta` are left out when the request is compared with the one sealed.
  // The unasked "extra" answer does not cause a refusal either.
  retry["requestState"] = first_state();
  retry["inputResponses"] = Json{{"approval", {{"action", "accept"}}}, {"extra", 1}};
  retry["_meta"] = Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  auto round = mcp::open_input_round("tools/call", retry, Json::object(), kSeal);
  ASSERT_TRUE(round.has_value()) << round.error().message;
  ASSERT_TRUE((*round)->state().has_value());
  EXPECT_EQ(*(*round)->state(), (Json{{"n", 7}}));
  EXPECT_EQ((*round)->response("approval"), (Json{{"action", "accept"}}));
  EXPECT_FALSE((*round)->response("other").has_value());

  // Answers without a state vouch for nothing: the request is a first one, with no answers.
  Json unvouched = kCall;
  unvouched["inputResponses"] = Json{{"approval", {{"action", "accept"}}}};
  auto first = mcp::open_input_round("tools/call", unvouched, Json::object(), kSeal);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE((*first)->state().has_value());
  EXPECT_FALSE((*first)->response("approval").has_value());
}

TEST(InputRounds, RefusedRetries) {
  const std::string state = first_state();
  std::string flipped = state;
  // Picks a character that surely differs from the one there: '0' becomes '1', anything else
  // becomes '0'.
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  Json other_call = kCall;
  other_call["arguments"]["key"] = "another";
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::string method;
    Json params;
    // The time the retry is judged at, passed in so that expiry can be tested without sleeping.
    // The state is made before `now` is read, so lifetime plus one second is past its end.
    std::chrono::system_clock::time_point at;
    std::shared_ptr<const mcp::RequestStateSeal> seal;
    std::string message;
  };
  // A null `state` or `answers` leaves that field out. `params` is taken by value, so the shared
  // `kCall` stays unchanged.
  const auto with = [](Json params, Json state, Json answers = Json()) {
    if (!state.is_null()) params["requestState"] = std::move(state);
    if (!answers.is_null()) params["inputResponses"] = std::move(answers);
    return params;
  };
  // One message covers an altered state, a foreign secret, unparsable text and a server with no
  // seal, so the reply does not tell these apart.
  const std::string refused = "Invalid params: requestState failed verification";
  const Case cases[] = {
      {"altered", "tools/call", with(kCall, flipped), now, kSeal, refused},
      {"not ours", "tools/call", with(kCall, state), now, seal_with(std::string(64, 'b')), refused},
      {"garbage", "tools/call", with(kCall, "v1.zz.00"), now, kSeal, refused},
      {"no seal", "tools/call", with(kCall, state), now, nullptr, refused},
      {"expired", "tools/call", with(kCall, state), now + mcp::kRequestStateLifetime + 1s, kSeal,
       "Invalid params: requestState has expired; send the request again without "
       "inputResponses and requestState"},
      {"other arguments", "tools/call", with(other_call, state), now, kSeal,
       "Invalid params: requestState was issued for another request"},
      {"other method", "prompts/get", with(kCall, state), now, kSeal,
       "Invalid params: requestState was issued for another request"},
      {"state not text", "tools/call", with(kCall, 5), now, kSeal,
       "Invalid params: requestState must be a string"},
      {"answers not an object", "tools/call", with(kCall, state, Json::array()), now, kSeal,
       "Invalid params: inputResponses must be an object"},
  };
  for (const auto& c : cases) {
    auto round = mcp::open_input_round(c.method, c.params, Json::object(), c.seal, c.at);
    ASSERT_FALSE(round.has_value()) << c.what;
    // -32602 is JSON-RPC's "Invalid params"; every refusal uses it, and only the message differs.
    EXPECT_EQ(round.error().code, -32602) << c.what;
    EXPECT_EQ(round.error().message, c.message) << c.what;
  }
}

// With records, a request's rounds share what they settled: the first answer to a question it
// put stands for every later retry of the request, whatever that one carries; an answer to a
// question not put counts for nothing; its one effect is claimed once; and its retries take
// turns.
TEST(InputRounds, RecordsMakeTheFirstAnswerFinal) {
  TempDir dir;
  const auto seal = std::make_shared<const mcp::RequestStateSeal>(
      []() -> Result<std::string> { return std::string(64, 'r'); },
      std::make_shared<const mcp::RoundRecords>(dir.path() / "rounds"));
  const std::string state = first_state(seal);
  // Each call opens a new round from the same state, as separate retries of one request would, so
  // whatever they agree on must come through the records.
  const auto retry = [&](Json answers) {
    Json params = kCall;
    params["requestState"] = state;
    if (!answers.is_null()) params["inputResponses"] = std::move(answers);
    auto round = mcp::open_input_round("tools/call", params, Json::object(), seal);
    EXPECT_TRUE(round.has_value()) << round.error().message;
    return *round;
  };
  const Json decline{{"action", "decline"}};
  const Json accept{{"action", "accept"}, {"content", {{"approve", true}}}};

  // A retry without answers settles nothing: the decline sent next still counts as the first
  // answer.
  const auto silent = retry(Json());
  EXPECT_FALSE(silent->response("approval").has_value());
  const auto declined = retry(Json{{"approval", decline}, {"unasked", accept}});
  EXPECT_EQ(declined->response("approval"), decline);
  EXPECT_FALSE(declined->response("unasked").has_value());
  // Tries a contrary answer and then none at all; both must still read the recorded decline.
  for (const Json& later : {Json{{"approval", accept}}, Json()}) {
    const auto again = retry(later);
    EXPECT_EQ(again->chain(), declined->chain());
    EXPECT_EQ(again->response("approval"), decline) << later.dump();
  }

  // The effect, once; values kept for later retries.
  const auto a = retry(Json());
  // Each `value_or` default here is the opposite of the expected value, so a failed records call
  // fails the check instead of passing as a plain false or true.
  EXPECT_EQ(a->effect_used().value_or(true), false);
  EXPECT_EQ(a->claim_effect().value_or(false), true);
  EXPECT_EQ(retry(Json())->claim_effect().value_or(true), false);
  EXPECT_EQ(retry(Json())->effect_used().value_or(false), true);
  ASSERT_TRUE(a->keep("calls", Json::array({1, 2})));
  const auto kept = retry(Json())->kept("calls");
  // Two layers: the outer tells whether the read worked, the inner whether a value was kept under
  // that name.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, Json::array({1, 2}));

  // One retry's turn at a time; a first request waits for nobody.
  platform::FileLock held;
  ASSERT_TRUE(a->take_turn(held));
  platform::FileLock second;
  // The lock is a file in the chain's own directory, so retries of one request exclude each other
  // while other chains are unaffected. A second `FileLock` is refused even within this process.
  EXPECT_FALSE(second.try_acquire(dir.path() / "rounds" / a->chain() / "turn.lock"));
  held.release();
  EXPECT_TRUE(second.try_acquire(dir.path() / "rounds" / a->chain() / "turn.lock"));
  auto fresh = mcp::open_input_round("tools/call", kCall, Json::object(), seal);
  ASSERT_TRUE(fresh.has_value());
  platform::FileLock none;
  // Succeeds without locking anything, so callers must not take success to mean that the lock is
  // held.
  EXPECT_TRUE((*fresh)->take_turn(none));
  EXPECT_FALSE(none.held());
  // The same call sent afresh gets its own chain, so the earlier decline and the claimed effect do
  // not carry over to it.
  EXPECT_NE((*fresh)->chain(), a->chain());
}

}  // namespace
}  // namespace zorv::testing
