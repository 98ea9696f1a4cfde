// The rounds of a stateless request that asks its client for input: what may be asked of which
// client, and which retries are refused before any handler sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "mcp/input_rounds.hpp"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using mcp::Json;

std::shared_ptr<const mcp::RequestStateSeal> seal_with(std::string secret) {
  return std::make_shared<const mcp::RequestStateSeal>(
      [secret = std::move(secret)]() -> Result<std::string> { return secret; });
}

const auto kSeal = seal_with(std::string(64, 'a'));
const Json kCall{{"arguments", {{"key", "k"}}}, {"name", "memory_commit"}};

// The state a first request of `kCall` is handed.
std::string first_state(const std::shared_ptr<const mcp::RequestStateSeal>& seal = kSeal) {
  auto round = mcp::open_input_round("tools/call", kCall, Json::object(), seal);
  EXPECT_TRUE(round.has_value());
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
  ASSERT_TRUE(unsealed.has_value());
  EXPECT_FALSE((*unsealed)->can_ask("elicitation/create"));
}

TEST(InputRounds, RetryOpensItsStateAndAnswers) {
  Json retry = kCall;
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
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  Json other_call = kCall;
  other_call["arguments"]["key"] = "another";
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::string method;
    Json params;
    std::chrono::system_clock::time_point at;
    std::shared_ptr<const mcp::RequestStateSeal> seal;
    std::string message;
  };
  const auto with = [](Json params, Json state, Json answers = Json()) {
    if (!state.is_null()) params["requestState"] = std::move(state);
    if (!answers.is_null()) params["inputResponses"] = std::move(answers);
    return params;
  };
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
    EXPECT_EQ(round.error().code, -32602) << c.what;
    EXPECT_EQ(round.error().message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace zorv::testing
