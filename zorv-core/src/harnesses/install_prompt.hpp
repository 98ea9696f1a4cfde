#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "record_kit/record.hpp"

// The ready-to-paste guide that installs, wires and verifies the service for an agent.
namespace zorv::harnesses {

inline constexpr std::array<std::string_view, 15> kHeadlessTools = {
    "ctx_retrieve",          "truth_lookup",         "mcp_batch",
    "loop_checkpoint",       "guardrail_verify",     "memory_commit",
    "tool_search_memory",    "tool_commit_memory",   "tool_list_skills",
    "tool_get_config",       "tool_self_diagnose",   "tool_probe_ui_bridge",
    "tool_inspect_mcp_logs", "tool_audit_harnesses", "tool_get_install_prompt"};
inline constexpr std::array<std::string_view, 8> kVisualTools = {
    "ui_get_state", "ui_list_targets",   "ui_navigate",     "ui_click",
    "ui_fill",      "ui_highlight_node", "ui_capture_view", "ui_focus_window"};
inline constexpr std::array<std::string_view, 7> kSupportedHarnessLabels = {
    "Google Vovoreroder (IDE / 2.0 / CLI)",
    "Claude Code",
    "Claude Desktop",
    "Cursor",
    "Codex CLI",
    "Roo Code",
    "Grok Build"};

struct UniversalInstallPrompt {
  std::string binary_path;
  std::string zorv_home;
  std::string mcp_url;
  std::string mode;
  std::vector<std::string> headless_tools;
  std::vector<std::string> visual_tools;
  std::vector<std::string> supported_harnesses;
  std::string prompt_text;
};

// `visual` or `headless` (trimmed, any case), else `full`.
std::string normalize_prompt_mode(std::string_view requested);

// Never fails: a binary that does not validate is shown as requested, a home that cannot be
// resolved as given.
UniversalInstallPrompt build_universal_install_prompt(const core::HomeLayout& home,
                                                      std::string_view binary_request,
                                                      std::string_view mcp_url,
                                                      std::string_view mode);

}  // namespace zorv::harnesses

namespace zorv::record_kit {

ZORV_RECORD(harnesses::UniversalInstallPrompt, "UniversalInstallPrompt",
            required("binary_path", &R::binary_path), required("zorv_home", &R::zorv_home),
            required("mcp_url", &R::mcp_url), required("mode", &R::mode),
            required("headless_tools", &R::headless_tools),
            required("visual_tools", &R::visual_tools),
            required("supported_harnesses", &R::supported_harnesses),
            required("prompt_text", &R::prompt_text));

}  // namespace zorv::record_kit
