/*
 * Runs execute_in_webview against a fake page and checks the JSON reply it returns. A command
 * travels through emit_to_page to the on_command hook, which may answer by request_id through the
 * shared PendingUiReplies, either on another thread or before the emit returns. The waiting call
 * then hands back that answer, or an error reply when the emit fails, time runs out or a newer
 * command takes over the id. Several checks also require the registry to be empty afterwards, so
 * that no outcome leaves an entry behind.
 */
#include "ui_bridge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace zorv::desktop {
namespace {

// A page that answers (or not) through the registry, as the real page does.
class FakeWebview : public WebviewPort {
 public:
  // Runs inside emit_to_page, on the thread that called execute_in_webview. Left empty, the emit
  // still succeeds but nobody answers, which is how the timeout case is produced.
  std::function<void(const json::Value&)> on_command;
  bool emit_fails = false;
  int focus_calls = 0;
  int activity = 0;
  // Minimized is true here while the page in the first test reports false, so the reply shows
  // which of the two sources was used.
  UiWindowState window{.visible = true,
                       .focused = false,
                       .minimized = true,
                       .background_throttling_disabled = true,
                       .webview_args_present = true};

  bool focus_main_window() override {
    ++focus_calls;
    return true;
  }
  void record_ui_activity_now() override { ++activity; }
  Status emit_to_page(std::string_view event, const json::Value& payload) override {
    EXPECT_EQ(event, kUiCmdEvent);
    if (emit_fails) return fail(CoreError::config("no window"));
    if (on_command) on_command(payload);
    return {};
  }
  UiWindowState main_window_state() override { return window; }
};

// Both strings are pasted into the JSON unescaped and the parse result is dereferenced unchecked,
// so pass only plain text without quotes or backslashes.
json::Value envelope(std::string id, std::string action) {
  return *json::parse(R"({"request_id":")" + id + R"(","command":{"action":")" + action + R"("}})");
}

TEST(UiBridge, PassesThePageAnswerWithTheDesktopWindowStateAndLatency) {
  PendingUiReplies pending;
  FakeWebview page;
  page.on_command = [&](const json::Value& env) {
    const std::string id = env["request_id"];
    std::thread([&pending, id] {
      // The unusable payloads go first: if the second, which has the right id but ok false, were
      // accepted, the check for ok true would fail.
      on_ui_res_payload(pending, "not json");
      // A snapshot that is not one by the bridge's reading rules is dropped like bad JSON.
      on_ui_res_payload(pending, R"({"request_id":")" + id +
                                     R"(","ok":false,"state":{"window":{"visible":false}}})");
      on_ui_res_payload(
          pending,
          R"({"request_id":")" + id +
              R"(","ok":true,"latency_ms":0,"state":{"active_tab":"brain","theme":"soft_light",)"
              R"("wizard_open":false,"inspect_drawer_open":false,"window":)"
              R"({"visible":true,"focused":false,"minimized":false,)"
              R"("background_throttling_disabled":true,)"
              R"("webview_args_present":true},"target_count":0,"timestamp_ms":1}})");
    }).detach();
  };
  json::Value r = execute_in_webview(page, pending, envelope("r1", "get_state"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"]["window"]["minimized"], true);
  EXPECT_EQ(r["state"]["window"]["visible"], true);
  EXPECT_EQ(r["state"]["window"]["background_throttling_disabled"], true);
  EXPECT_TRUE(r["latency_ms"].is_number());
  EXPECT_EQ(page.activity, 0) << "reading the state is not activity";
  EXPECT_EQ(pending.size(), 0u);

  // This answer arrives before emit_to_page returns, so the request must be registered before the
  // emit or the reply would find no entry.
  page.on_command = [&](const json::Value&) {
    complete_pending_reply(pending, *json::parse(R"({"request_id":"r2","ok":false,"latency_ms":7,
                                                      "error_code":"target_not_found"})"));
    // A second answer to the same command is dropped.
    complete_pending_reply(pending, *json::parse(R"({"request_id":"r2","ok":true})"));
  };
  r = execute_in_webview(page, pending, envelope("r2", "click"));
  EXPECT_EQ(r["error_code"], "target_not_found");
  EXPECT_EQ(r["latency_ms"], 7);
  // The desktop window state is merged only into a state the page sent; a reply without one gains
  // no key.
  EXPECT_FALSE(r.contains("state"));
  EXPECT_EQ(page.activity, 1);
}

TEST(UiBridge, FailuresAnswerTheirFixedTexts) {
  PendingUiReplies pending;
  FakeWebview page;
  page.emit_fails = true;
  json::Value r = execute_in_webview(page, pending, envelope("e", "ping"));
  EXPECT_EQ(r["error_code"], "webview_emit_failed");
  EXPECT_TRUE(
      r["error_message"].get<std::string>().starts_with("Failed to emit zorv:ui-cmd to WebView: "));
  EXPECT_EQ(r["remediation_hint"], "Ensure main WebView window is initialized.");
  // No answer will ever come after a failed emit, so the call itself has to remove its entry.
  EXPECT_EQ(pending.size(), 0u);

  page.emit_fails = false;
  r = execute_in_webview(page, pending, envelope("t", "focus_window"),
                         std::chrono::milliseconds(50));
  // The window is focused through the port even though the page stays silent.
  EXPECT_EQ(page.focus_calls, 1);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error_code"], "webview_timeout");
  // The text is fixed: it says 1900ms although this call waited only 50.
  EXPECT_EQ(r["error_message"], "WebView did not reply to zorv:ui-cmd within 1900ms.");
  EXPECT_EQ(r["remediation_hint"],
            "Verify backgroundThrottling='disabled' and ui_bridge_runtime.js listener.");
  EXPECT_TRUE(r["state"].is_null());
  EXPECT_EQ(pending.size(), 0u);
  // The whole reply: every key of a response, in its order, absent parts null.
  ASSERT_TRUE(r["latency_ms"].is_number_unsigned());
  // Elapsed time varies between runs, so it is zeroed before the whole text is compared.
  r["latency_ms"] = 0U;
  EXPECT_EQ(json::write_compact(r),
            R"({"request_id":"t","ok":false,"error_code":"webview_timeout",)"
            R"("error_message":"WebView did not reply to zorv:ui-cmd within 1900ms.",)"
            R"("remediation_hint":"Verify backgroundThrottling='disabled' and )"
            R"(ui_bridge_runtime.js listener.","latency_ms":0,"state":null,"targets":null,)"
            R"("data":null})");
  // A late answer finds nobody waiting and changes nothing.
  complete_pending_reply(pending, *json::parse(R"({"request_id":"t","ok":true})"));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(UiBridge, ASecondCommandWithTheSameIdClosesTheFirst) {
  PendingUiReplies pending;
  FakeWebview page;
  std::promise<void> first_sent;
  int sent = 0;
  page.on_command = [&](const json::Value&) {
    // A promise can be set only once; a second set_value would throw.
    if (++sent == 1) first_sent.set_value();
  };
  auto first = std::async(std::launch::async, [&] {
    return execute_in_webview(page, pending, envelope("same", "ping"));
  });
  // Waiting until the first command is emitted fixes the order. Otherwise the second could
  // register first and be the one that is closed.
  first_sent.get_future().wait();
  FakeWebview page2;
  page2.on_command = [&](const json::Value&) {
    std::thread([&pending] {
      complete_pending_reply(pending, *json::parse(R"({"request_id":"same","ok":true})"));
    }).detach();
  };
  json::Value second = execute_in_webview(page2, pending, envelope("same", "ping"));
  // The first call ends because its entry was replaced, hence the closed-channel code and not
  // webview_timeout.
  json::Value r = first.get();
  EXPECT_EQ(r["error_code"], "webview_channel_closed");
  EXPECT_EQ(r["error_message"], "WebView UI bridge response channel closed unexpectedly.");
  EXPECT_EQ(r["remediation_hint"], "Restart zorv-desktop.exe.");
  EXPECT_EQ(second["ok"], true);
}

}  // namespace
}  // namespace zorv::desktop
