#include "harnesses/install_prompt.hpp"

#include <system_error>

#include "harnesses/targets.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

namespace {

// {0} binary, {1} home, {2} endpoint, {3} mode, {4} headless tools, {5} visual tools, {6} and
// {7} binary and home with their backslashes doubled for the JSON and TOML snippets.
constexpr std::string_view kTemplate = R"TPL(
Install, wire, and verify the **Zorv Dual-Mode MCP Server** on this machine.

### 1. Resolved Machine Paths
- **Zorv Binary (absolute path, never use `~`):** `{0}`
- **Zorv Data Root (`ZORV_HOME`):** `{1}`
- **HTTPS Streamable HTTP Endpoint (when `zorv-desktop` or `zorv mcp --https` is running):** `{2}`
- **Default Mode:** `--mode {3}` (`full` = headless `tool_*` + visual `ui_*`; `headless` = `tool_*` only; `visual` = `ui_*` only)

### 2. Exposed MCP Tool Families
- **Headless Tools (work even when `zorv-desktop` is closed):**
  `{4}`
- **Visual UI Reflection Tools (non-focus-stealing loopback bridge; fail fast `<500ms` with `desktop_offline` if closed):**
  `{5}`

### 3. Automated CLI Wiring (Preferred)
Run this single command to safely merge `"zorv"` into your agent config without overwriting existing MCP servers:
```bash
"{0}" --home "{1}" wire-harnesses --target vovoreroder --stdio
```
Add `--workspace` inside a repository to write `.agents/mcp_config.json`. Other supported `--target` values: `claude-code`, `claude-desktop`, `cursor`, `codex`, `roo-code`, `grok`.

### 4. Manual Strict Config Reference (Preserve Existing `mcpServers`)
- **Google Vovoreroder** (`~/.gemini/config/mcp_config.json` or `%USERPROFILE%\.gemini\config\mcp_config.json`, or `<repo>/.agents/mcp_config.json`):
  - Strict JSON ONLY (NO inline comments, NO top-level `"timeout"` key, NEVER use `~`, and for HTTP use `"serverUrl"` — NEVER `"url"` or `"httpUrl"`).
```json
{
  "mcpServers": {
    "zorv": {
      "command": "{6}",
      "args": ["--home", "{7}", "mcp", "--stdio", "--mode", "{3}"],
      "env": {
        "ZORV_HOME": "{7}"
      },
      "disabled": false
    }
  }
}
```
- **Claude Code (`~/.claude.json`), Cursor (`~/.cursor/mcp.json`), Roo Code (`~/.roo/mcp.json`):**
```json
{
  "mcpServers": {
    "zorv": {
      "type": "stdio",
      "command": "{6}",
      "args": ["--home", "{7}", "mcp", "--stdio", "--mode", "{3}"]
    }
  }
}
```
- **Codex CLI (`~/.codex/config.toml`):**
```toml
[mcp_servers.zorv]
command = "{6}"
args = ["--home", "{7}", "mcp", "--stdio", "--mode", "{3}"]
```

### 5. Mandatory Verification Steps
1. Run `"{0}" --home "{1}" doctor` and confirm all checks PASS.
2. After connecting the MCP client, call `tool_self_diagnose(deep=true)` and confirm `overall_status` is `"pass"` (or `"warn"` only if `zorv-desktop` is intentionally closed).
3. If `zorv-desktop` is open, call `tool_probe_ui_bridge()` and `ui_get_state()` to verify unfocused UI reflection.)TPL";

std::string join_tools(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "`, `";
    out += names[i];
  }
  return out;
}

std::string double_backslashes(std::string_view text) {
  std::string out;
  for (char ch : text) {
    out += ch;
    if (ch == '\\') out += '\\';
  }
  return out;
}

std::string fill(std::string_view tpl, const std::array<std::string, 8>& values) {
  std::string out;
  out.reserve(tpl.size() + 1024);
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '{' && i + 2 < tpl.size() && tpl[i + 1] >= '0' && tpl[i + 1] <= '7' &&
        tpl[i + 2] == '}') {
      out += values[static_cast<std::size_t>(tpl[i + 1] - '0')];
      i += 2;
      continue;
    }
    out += tpl[i];
  }
  return out;
}

}  // namespace

std::string normalize_prompt_mode(std::string_view requested) {
  const std::string m = util::ascii_lower(util::trim_unicode_whitespace(requested));
  if (m == "visual" || m == "headless") return m;
  return "full";
}

UniversalInstallPrompt build_universal_install_prompt(const core::HomeLayout& home,
                                                      std::string_view binary_request,
                                                      std::string_view mcp_url,
                                                      std::string_view mode) {
  UniversalInstallPrompt p;
  auto binary = validate_binary_path(binary_request);
  p.binary_path = binary ? *binary : std::string(binary_request);
  std::error_code ec;
  const auto canonical = fs::canonical(home.root(), ec);
  p.zorv_home = display_path(ec ? home.root() : canonical);
  p.mcp_url = std::string(mcp_url);
  p.mode = normalize_prompt_mode(mode);
  p.headless_tools.assign(kHeadlessTools.begin(), kHeadlessTools.end());
  p.visual_tools.assign(kVisualTools.begin(), kVisualTools.end());
  p.supported_harnesses.assign(kSupportedHarnessLabels.begin(), kSupportedHarnessLabels.end());
  p.prompt_text = fill(kTemplate.substr(1),
                       {p.binary_path, p.zorv_home, p.mcp_url, p.mode, join_tools(p.headless_tools),
                        join_tools(p.visual_tools), double_backslashes(p.binary_path),
                        double_backslashes(p.zorv_home)});
  return p;
}

}  // namespace zorv::harnesses
