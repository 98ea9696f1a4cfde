/*
 * Sends a command to the page as an event and blocks the caller until the matching reply arrives,
 * the slot is closed or the limit passes. The request id ties the two directions together: the
 * sender registers a slot under it, and the reply handler takes that slot out and fills it. Each
 * slot has its own lock and condition variable, apart from the lock on the map. Bridge failures
 * come back as ordinary response records, so the caller handles one JSON form.
 */
#include "ui_bridge.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace zorv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the bridge itself: the page gave no state, targets or data.
json::Value bridge_failure(std::string request_id, std::string code, std::string message,
                           std::string hint, std::uint64_t latency) {
  return ui_bridge::to_json(ui_bridge::UiResponse::error(
      std::move(request_id), std::move(code), std::move(message), std::move(hint), latency));
}

}  // namespace

// Decoding serves only as a check; the original value is returned, so fields the decoder does not
// keep still reach the caller.
Result<json::Value> decode_ui_response(const json::Value& value) {
  if (auto decoded = ui_bridge::decode_response(value); !decoded) {
    return std::unexpected(decoded.error());
  }
  return value;
}

// The first answer wins: a second one, or one after close(), is refused with false.
bool ReplySlot::deliver(json::Value response) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || value_) return false;
    value_ = std::move(response);
  }
  cv_.notify_all();
  return true;
}

void ReplySlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Meant for a single call per slot, since it moves the answer out. value_ stays engaged after the
// move, so a later answer is still refused.
ReplySlot::Outcome ReplySlot::wait(std::chrono::milliseconds limit, json::Value& out) {
  std::unique_lock lock(mutex_);
  const bool ready = cv_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; });
  // Checked before the closed flag, so an answer delivered just ahead of close() is not lost.
  if (value_) {
    out = std::move(*value_);
    return Outcome::Answered;
  }
  return ready ? Outcome::Closed : Outcome::TimedOut;
}

std::shared_ptr<ReplySlot> PendingUiReplies::register_slot(const std::string& request_id) {
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& entry = slots_[request_id];
    replaced = std::exchange(entry, slot);
  }
  // A reused id ends the earlier waiter at once with Closed. This happens after mutex_ is
  // released, so the map's lock is not held while the slot's lock is taken.
  if (replaced) replaced->close();
  return slot;
}

std::shared_ptr<ReplySlot> PendingUiReplies::take(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(request_id);
  if (it == slots_.end()) return nullptr;
  auto slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

// Compares the slot as well as the id: if request A times out after B has registered the same id,
// A's clean-up must leave B's entry in place.
void PendingUiReplies::remove(const std::string& request_id,
                              const std::shared_ptr<ReplySlot>& slot) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(request_id);
  if (it != slots_.end() && it->second == slot) slots_.erase(it);
}

std::size_t PendingUiReplies::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void complete_pending_reply(PendingUiReplies& pending, json::Value response) {
  if (!response.is_object() || !response.contains("request_id") ||
      !response["request_id"].is_string()) {
    return;
  }
  auto slot = pending.take(response["request_id"].get<std::string>());
  if (slot) slot->deliver(std::move(response));
}

// A payload that fails to parse or decode is dropped silently, and its waiter runs on to its time
// limit.
void on_ui_res_payload(PendingUiReplies& pending, std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed) return;
  auto response = decode_ui_response(*parsed);
  if (!response) return;
  complete_pending_reply(pending, std::move(*response));
}

// Blocks for up to `limit`, so replies must be delivered from another thread.
json::Value execute_in_webview(WebviewPort& webview, PendingUiReplies& pending,
                               const json::Value& envelope, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  std::string request_id;
  std::string action;
  if (envelope.is_object()) {
    if (envelope.contains("request_id") && envelope["request_id"].is_string()) {
      request_id = envelope["request_id"].get<std::string>();
    }
    if (envelope.contains("command") && envelope["command"].is_object() &&
        envelope["command"].contains("action") && envelope["command"]["action"].is_string()) {
      action = envelope["command"]["action"].get<std::string>();
    }
  }

  if (action == "focus_window") (void)webview.focus_main_window();
  // Reading the window is not use of it: only acting commands wake the program.
  if (action != "get_state" && action != "list_targets" && action != "capture_view") {
    webview.record_ui_activity_now();
  }

  // Registered before the event goes out; a fast reply would otherwise find no slot and be
  // dropped.
  auto slot = pending.register_slot(request_id);
  if (auto sent = webview.emit_to_page(kUiCmdEvent, envelope); !sent) {
    pending.remove(request_id, slot);
    return bridge_failure(
        request_id, "webview_emit_failed",
        fmt::format("Failed to emit zorv:ui-cmd to WebView: {}", sent.error().message()),
        "Ensure main WebView window is initialized.", util::elapsed_ms(start));
  }
  // Read before the wait, so it shows the window just after the command was sent, not when the
  // reply came.
  const UiWindowState window = webview.main_window_state();

  json::Value answer;
  switch (slot->wait(limit, answer)) {
    case ReplySlot::Outcome::TimedOut:
      // Once the entry is gone, a late reply finds no slot and is ignored.
      pending.remove(request_id, slot);
      return bridge_failure(request_id, "webview_timeout",
                            "WebView did not reply to zorv:ui-cmd within 1900ms.",
                            "Verify backgroundThrottling='disabled' and ui_bridge_runtime.js "
                            "listener.",
                            util::elapsed_ms(start));
    // register_slot() has already put the newer slot under this id, so there is no entry of ours
    // to remove.
    case ReplySlot::Outcome::Closed:
      return bridge_failure(request_id, "webview_channel_closed",
                            "WebView UI bridge response channel closed unexpectedly.",
                            "Restart zorv-desktop.exe.", util::elapsed_ms(start));
    case ReplySlot::Outcome::Answered:
      break;
  }
  if (answer.contains("state") && answer["state"].is_object()) {
    // The host's own reading replaces whatever the page reported for its window.
    answer["state"]["window"] = ui_bridge::to_json(window);
  }
  // A missing or integer zero latency is replaced by the time measured here; a page value of 12
  // stays 12.
  if (!answer.contains("latency_ms") ||
      (answer["latency_ms"].is_number_integer() && answer["latency_ms"].get<std::int64_t>() == 0)) {
    answer["latency_ms"] = util::elapsed_ms(start);
  }
  return answer;
}

}  // namespace zorv::desktop
