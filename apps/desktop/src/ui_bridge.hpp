#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/core_error.hpp"
#include "types/ui_records.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

inline constexpr std::chrono::milliseconds kUiReplyTimeLimit{1900};
inline constexpr std::string_view kUiCmdEvent = "zorv:ui-cmd";
inline constexpr std::string_view kUiResEvent = "zorv:ui-res";

// The window's side of the page state, as the bridge's records describe it.
using ui_bridge::UiWindowState;

// Reads the value as a UiResponse by the bridge's rules and returns it unchanged when it is one.
Result<json::Value> decode_ui_response(const json::Value& value);

// A single-use channel carrying one response to the one waiting command.
class ReplySlot {
 public:
  // False when the slot already holds a value or was closed.
  bool deliver(json::Value response);
  void close();
  enum class Outcome : std::uint8_t { Answered, TimedOut, Closed };
  Outcome wait(std::chrono::milliseconds limit, json::Value& out);

 private:
  // Guards value_ and closed_; every method may be called from any thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<json::Value> value_;
  bool closed_ = false;
};

// The commands waiting for the page's answer, by request id.
class PendingUiReplies {
 public:
  // Enters a new slot; a slot already under that id is replaced and closed.
  std::shared_ptr<ReplySlot> register_slot(const std::string& request_id);
  std::shared_ptr<ReplySlot> take(const std::string& request_id);
  // Removes the entry only while it is still `slot`.
  void remove(const std::string& request_id, const std::shared_ptr<ReplySlot>& slot);
  [[nodiscard]] std::size_t size() const;

 private:
  // Guards slots_; every method may be called from any thread.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> slots_;
};

// Hands a response to its waiting command; responses nobody waits for are dropped.
void complete_pending_reply(PendingUiReplies& pending, json::Value response);
// The native listener of the page's answer event: unparsable payloads are ignored.
void on_ui_res_payload(PendingUiReplies& pending, std::string_view payload);

// What the bridge needs of the main window and its page.
class WebviewPort {
 public:
  virtual ~WebviewPort() = default;
  // Shows, restores and focuses the main window and reports it visible; false when there is
  // no main window.
  virtual bool focus_main_window() = 0;
  virtual void record_ui_activity_now() = 0;
  virtual Status emit_to_page(std::string_view event, const json::Value& payload) = 0;
  virtual UiWindowState main_window_state() = 0;
};

// Carries one bridge command into the page and waits for the answer. Blocks: run it on the
// blocking pool. Always answers a UiResponse.
json::Value execute_in_webview(WebviewPort& webview, PendingUiReplies& pending,
                               const json::Value& envelope,
                               std::chrono::milliseconds limit = kUiReplyTimeLimit);

}  // namespace zorv::desktop
