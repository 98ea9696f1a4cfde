/*
 * Describes the arguments of the window tools as plain structs and, for each, a RecordInfo
 * specialisation that tells record_kit how JSON keys map onto the members. A decoder walks the
 * tuple from fields(), where an entry ties a key to a member pointer and a description. Whether a
 * key may be missing is settled by the choice of required, optional or defaulted there, not by the
 * struct. Fallback values stand both in the member initialiser and in the tuple, so the two have
 * to be changed together.
 */
#pragma once

// Parameter records of the window tools.

#include <cstdint>
#include <optional>
#include <string>

#include "record_kit/record.hpp"

namespace zorv::handler {

// Both members are std::optional so that a key left out stays distinct from an empty string.
struct UiListTargetsParams {
  std::optional<std::string> filter;
  std::optional<std::string> tab;
};
struct UiNavigateParams {
  std::string tab;
};
struct UiClickParams {
  std::string target_id;
};
struct UiFillParams {
  std::string target_id;
  std::string value;
  // The same false is given again to defaulted() in the RecordInfo, and the description text
  // repeats it for the caller.
  bool submit = false;
};
struct UiHighlightNodeParams {
  std::string node_id;
  std::optional<std::string> label;
  // Stays empty when the caller gives no duration. The 1800 ms in the field's description is text
  // only and is not filled in by this record.
  std::optional<std::uint64_t> duration_ms;
};
struct UiCaptureViewParams {
  bool include_targets = true;
};
struct ToolLaunchDesktopParams {
  bool visible = false;
  // The number stands in three places: here, in the defaulted() entry and in its description.
  std::uint64_t wait_ready_ms = 6000;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// The specialisations live in the namespace of the primary template, as C++ requires, which is why
// the records are named with handler:: in front.
template <>
struct RecordInfo<handler::UiListTargetsParams> {
  static constexpr std::string_view name = "UiListTargetsParams";
  static constexpr std::string_view type_id = "UiListTargetsParams";
  // The tuple is a function-local static: it is built on the first call, under the language's
  // thread-safe initialisation, and the returned reference stays valid afterwards. Its type
  // depends on the field list, hence auto.
  static const auto& fields() {
    using R = handler::UiListTargetsParams;
    static const auto f = std::tuple{
        optional("filter", &R::filter,
                 "Optional substring filter on `data-zorv-id`, label, or role."),
        optional("tab", &R::tab,
                 "Optional tab filter: \"brain\", \"connect\", \"memory\", or \"settings\".")};
    return f;
  }
};

template <>
struct RecordInfo<handler::UiNavigateParams> {
  static constexpr std::string_view name = "UiNavigateParams";
  static constexpr std::string_view type_id = "UiNavigateParams";
  static const auto& fields() {
    using R = handler::UiNavigateParams;
    static const auto f = std::tuple{required(
        "tab", &R::tab, "Destination tab: \"brain\", \"connect\", \"memory\", or \"settings\".")};
    return f;
  }
};

template <>
struct RecordInfo<handler::UiClickParams> {
  static constexpr std::string_view name = "UiClickParams";
  static constexpr std::string_view type_id = "UiClickParams";
  static const auto& fields() {
    using R = handler::UiClickParams;
    static const auto f = std::tuple{
        required("target_id", &R::target_id,
                 "Semantic `data-zorv-id` target identifier to invoke directly via state "
                 "mutation.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::UiFillParams> {
  static constexpr std::string_view name = "UiFillParams";
  static constexpr std::string_view type_id = "UiFillParams";
  static const auto& fields() {
    using R = handler::UiFillParams;
    // Two required keys and one with a fallback: {"target_id":"a","value":"b"} is enough and
    // leaves submit at false, while leaving out value is a decoding error.
    static const auto f = std::tuple{
        required("target_id", &R::target_id, "Semantic `data-zorv-id` input/select identifier."),
        required("value", &R::value, "Value to write directly into the target control."),
        defaulted("submit", &R::submit, false,
                  "Dispatch submit/change action after updating value (default: false).")};
    return f;
  }
};

template <>
struct RecordInfo<handler::UiHighlightNodeParams> {
  static constexpr std::string_view name = "UiHighlightNodeParams";
  static constexpr std::string_view type_id = "UiHighlightNodeParams";
  static const auto& fields() {
    using R = handler::UiHighlightNodeParams;
    static const auto f = std::tuple{
        required("node_id", &R::node_id,
                 "Satellite or brain lobe identifier (e.g., \"vovoreroder\", \"claude-code\", "
                 "\"lobe-0\")."),
        optional("label", &R::label,
                 "Optional short badge label to show on the non-blocking AgentCursorOverlay."),
        optional("duration_ms", &R::duration_ms,
                 "Optional highlight duration in milliseconds (default: 1800ms).")};
    return f;
  }
};

template <>
struct RecordInfo<handler::UiCaptureViewParams> {
  static constexpr std::string_view name = "UiCaptureViewParams";
  static constexpr std::string_view type_id = "UiCaptureViewParams";
  static const auto& fields() {
    using R = handler::UiCaptureViewParams;
    // The fallback is true here, so a call without arguments asks for the target summary and a
    // caller has to send false to leave it out.
    static const auto f =
        std::tuple{defaulted("include_targets", &R::include_targets, true,
                             "Include visible `[data-zorv-id]` target summary (default: true).")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolLaunchDesktopParams> {
  static constexpr std::string_view name = "ToolLaunchDesktopParams";
  static constexpr std::string_view type_id = "ToolLaunchDesktopParams";
  static const auto& fields() {
    using R = handler::ToolLaunchDesktopParams;
    // The wait is spelled std::uint64_t{6000} to have the member's exact type; a bare 6000 would
    // be an int.
    static const auto f = std::tuple{
        defaulted("visible", &R::visible, false,
                  "Show the Zorv Desktop window visibly (`true`) or start silently in hidden "
                  "tray at 0% GPU (`false`, default)."),
        defaulted("wait_ready_ms", &R::wait_ready_ms, std::uint64_t{6000},
                  "Maximum milliseconds to wait for `ui-bridge.json` readiness (default: 6000).")};
    return f;
  }
};

}  // namespace zorv::record_kit
