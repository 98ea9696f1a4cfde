/*
 * Builds a staged plan of MCP tool calls for a goal from the servers that coding agents have
 * configured in their own JSON files. Discovery merges a built-in entry with the `mcpServers`
 * members of those files, which pass through a mutex-guarded, process-wide cache keyed by path and
 * file stamp. The planner then compares the goal's words with fixed lists and adds a stage where
 * the matching server is also present. The full plan adds declared servers, warnings, skills, a
 * step graph and a Markdown summary. Unreadable or malformed agent files contribute no servers.
 */
#include "mcp_servers/mcp_combiner.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/default_home.hpp"
#include "platform/file_status.hpp"
#include "platform/home_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::mcp_servers {

namespace {

// Agents keep histories in these files; several megabytes are usual, far more is not a config.
constexpr std::uint64_t kMaxAgentConfigBytes = 64ULL * 1024 * 1024;

struct AgentFile {
  std::string_view harness;
  std::string_view relative;
};

// The order sets precedence: discover_mcp_servers reads from first to last and overwrites by name,
// so a server defined for both cursor and roo-code ends up with the roo-code settings. The paths
// are relative to the user's profile folder.
constexpr std::array<AgentFile, 4> kAgentFiles = {{
    {"vovoreroder", ".gemini/config/mcp_config.json"},
    {"claude-code", ".claude.json"},
    {"cursor", ".cursor/mcp.json"},
    {"roo-code", ".roo/mcp.json"},
}};

// Filled by position: disabled is false, healthy is true. Reordering the members of
// DiscoveredMcpServer could silently swap the two flags here and in the declared entries of
// build_mcp_chain_plan.
DiscoveredMcpServer built_in_entry() {
  return {"zorv", "built-in", "stdio+https", false, true, std::nullopt, std::nullopt};
}

// Overwrites an earlier issue, so when several checks fail the last one is reported. The planner's
// warnings look for the combination set here: not healthy, with an issue.
void set_issue(DiscoveredMcpServer& s, std::string issue, std::string hint) {
  s.healthy = false;
  s.issue = std::move(issue);
  s.fallback_hint = std::move(hint);
}

// With health_check off, healthy only means not disabled; with it on, the entry's own settings are
// examined and no server is contacted. A later finding replaces an earlier one: an entry named
// stitch with a `url` key and no API key reports the legacy key, not the missing header.
DiscoveredMcpServer server_entry(const std::string& name, const Json& value,
                                 std::string_view harness, bool health_check) {
  static const Json kNoMembers = Json::object();
  // An entry that is not an object, such as a bare number, is read as if it had no members. The
  // empty object is static because v only refers to it.
  const Json& v = value.is_object() ? value : kNoMembers;
  DiscoveredMcpServer s;
  s.name = name;
  s.source_harness = std::string(harness);
  const auto disabled = v.find("disabled");
  // Only a JSON true disables a server; the string "true" or the number 1 leaves it enabled. The
  // type is tested first because get<bool> throws on other types.
  s.disabled = disabled != v.end() && disabled->is_boolean() && disabled->get<bool>();
  s.transport =
      v.contains("serverUrl") || v.contains("url") || v.contains("httpUrl") ? "http" : "stdio";
  s.healthy = !s.disabled;
  if (!health_check || s.disabled) return s;

  if (const auto command = v.find("command"); command != v.end() && command->is_string()) {
    const auto& text = command->get_ref<const std::string&>();
    // Only a command with a slash or backslash is checked as a path; a bare name such as `npx` is
    // left to the search path of whoever starts it.
    if (text.find_first_of("/\\") != std::string::npos) {
      std::error_code ec;
      (void)std::filesystem::status(text, ec);
      if (ec) {
        set_issue(s, fmt::format("Binary not found at '{}'", text),
                  "Run `zorv wire-harnesses` to repair executable path.");
      }
    }
  }
  if (util::ascii_lower(name) == "stitch") {
    bool has_key = false;
    if (const auto headers = v.find("headers"); headers != v.end() && headers->is_object()) {
      const auto key = headers->find("X-Goog-Api-Key");
      has_key = key != headers->end() && key->is_string() &&
                !util::trim_unicode_whitespace(key->get_ref<const std::string&>()).empty();
    }
    if (!has_key) {
      set_issue(s, "Missing X-Goog-Api-Key header",
                fmt::format("Use `/browser` subagent at {} or add API key.", kStitchAppUrl));
    }
  }
  if (v.contains("url") || v.contains("httpUrl")) {
    set_issue(s, "Legacy `url`/`httpUrl` key used instead of `serverUrl`",
              "Replace with `serverUrl` or Stdio command.");
  }
  return s;
}

// The `mcpServers` member of each agent file as last read (null when the file held none), with
// the stamp the file had then: retrieval plans a chain on every call, and these files, some of
// them megabytes of history, rarely change. A file that is a link is read every time.
class AgentServersCache {
 public:
  // Returns nullptr for an unknown path or a changed stamp. A hit may still point to a null Json:
  // the file was read and had no servers. The shared pointer keeps the value alive after the lock
  // is gone, even if keep replaces the entry meanwhile.
  std::shared_ptr<const Json> find(const std::filesystem::path& path,
                                   const platform::FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
    return it->second.servers;
  }
  void keep(const std::filesystem::path& path, const platform::FileStamp& stamp,
            std::shared_ptr<const Json> servers) {
    // File times advance in coarse steps: a file written just before it was read could be
    // written again within the same step, size and all, and look unchanged. Such a read is
    // not kept.
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The limit is two seconds. A file written 1.5 s ago gives 1'500'000'000, below it, and is
    // read again next time; at 3 s it is kept. A time in the future gives a negative difference
    // and is not kept either.
    if (now_ns - stamp.mtime_ns < kSettledNs) return;
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(path, Entry{stamp, std::move(servers)});
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::shared_ptr<const Json> servers;
  };
  static constexpr std::int64_t kSettledNs = 2'000'000'000;
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

AgentServersCache& agent_servers() {
  static AgentServersCache cache;
  return cache;
}

// The file's `mcpServers` member, null when it has none; nothing when the file cannot be read.
std::shared_ptr<const Json> read_agent_servers(const std::filesystem::path& path) {
  // Stamped before the read: a change in between is seen as a change at the next call.
  const auto stamp = platform::regular_file_stamp(path);
  if (stamp) {
    // The lock is held inside find and keep, not while reading, so two threads may both read the
    // same file. Each returns its own result and the later keep wins.
    if (auto kept = agent_servers().find(path, *stamp)) return kept;
  }
  // An agent's file, often a link into the user's dotfiles: followed, but read only as a
  // regular file and never past the cap (a link to /proc reports 0 bytes and never ends).
  platform::BoundedReadOptions options;
  options.max_bytes = kMaxAgentConfigBytes;
  options.follow_final_link = true;
  auto read = platform::read_bounded_file(path, options);
  if (!read) return nullptr;
  // Starts as JSON null and stays so for invalid UTF-8, broken JSON or a missing or non-object
  // `mcpServers`. That outcome can be cached too, which spares parsing a malformed file on each
  // call.
  auto servers = std::make_shared<Json>();
  if (util::is_valid_utf8(read->bytes)) {
    Json doc = Json::parse(read->bytes, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
      if (const auto it = doc.find("mcpServers"); it != doc.end() && it->is_object()) {
        *servers = std::move(*it);
      }
    }
  }
  if (stamp) agent_servers().keep(path, *stamp, servers);
  return servers;
}

// Hyphen and underscore belong to a word, so `bug-fix` is one word and matches neither `bug` nor
// `fix`. Digits count too, which keeps `r2`, `d1` and `3d` whole.
bool is_word_char(char32_t cp) {
  if (cp == U'_' || cp == U'-') return true;
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A character that is not a word character, or an invalid byte sequence, ends the word: `Fix
// UI/CSS!` gives fix, ui and css. Only ASCII letters are lower-cased, so the lists passed to hits
// must be lower case.
std::unordered_set<std::string> goal_words(std::string_view goal) {
  std::unordered_set<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < goal.size();) {
    const auto ch = util::decode_utf8(goal, pos);
    if (ch.valid && is_word_char(ch.cp)) {
      current.append(goal.substr(pos, ch.len));
    } else if (!current.empty()) {
      words.insert(util::ascii_lower(current));
      current.clear();
    }
    pos += ch.len;
  }
  if (!current.empty()) words.insert(util::ascii_lower(current));
  return words;
}

bool hits(const std::unordered_set<std::string>& words,
          std::initializer_list<std::string_view> list) {
  for (const auto w : list) {
    if (words.contains(std::string(w))) return true;
  }
  return false;
}

// Unlike goal_words, splits at whitespace alone and keeps order, repeats, punctuation and
// undecodable bytes: `deploy, now` gives `deploy,` and `now`.
std::vector<std::string> whitespace_words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = util::decode_utf8(text, pos);
    if (ch.valid && util::is_unicode_whitespace(ch.cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(pos, ch.len));
    }
    pos += ch.len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Selects skills whose name or description contains a goal word as a substring, ignoring ASCII
// case, in the order of discovery and at most six.
std::vector<std::string> match_skills(std::string_view goal, SkillsService* skills) {
  std::vector<std::string> matched;
  if (skills == nullptr) return matched;
  const auto repo = skills->skills_repo_path();
  if (!repo) return matched;
  std::vector<std::string> words;
  for (auto& w : whitespace_words(util::ascii_lower(goal))) {
    // The length is in bytes. Words such as `ui` or `to` are dropped; as substrings they would hit
    // far too many descriptions.
    if (w.size() >= 3) words.push_back(std::move(w));
  }
  for (const auto& skill : skills->discover_external_skills(*repo)) {
    const auto name = util::ascii_lower(skill.name);
    const auto description = util::ascii_lower(skill.description);
    for (const auto& w : words) {
      if (name.find(w) != std::string::npos || description.find(w) != std::string::npos) {
        matched.push_back(skill.name);
        break;
      }
    }
    if (matched.size() == 6) break;
  }
  return matched;
}

template <class T>
std::string join(const std::vector<T>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// The map, keyed by exact name, removes duplicates and gives the result its order. The built-in
// entry goes in first, so an agent entry called `zorv` replaces it. `Stitch` and `stitch` stay two
// entries here; only the planner's name set folds case.
std::vector<DiscoveredMcpServer> discover_mcp_servers(const core::HomeLayout& home,
                                                      bool include_health_check) {
  std::map<std::string, DiscoveredMcpServer> found;
  found.emplace("zorv", built_in_entry());
  const auto folders = platform::user_base_folders();
  if (folders && core::is_default_home(home)) {
    for (const auto& file : kAgentFiles) {
      const auto path = folders->profile / std::filesystem::path(std::string(file.relative));
      const auto servers = read_agent_servers(path);
      if (!servers || !servers->is_object()) continue;
      for (const auto& [name, value] : servers->items()) {
        found.insert_or_assign(name, server_entry(name, value, file.harness, include_health_check));
      }
    }
  }
  std::vector<DiscoveredMcpServer> out;
  out.reserve(found.size());
  for (auto& [_, s] : found) out.push_back(std::move(s));
  return out;
}

// Ids follow the position in stages, dependencies the stage number, so the list must begin with
// the step the others wait for. For stages numbered 0, 0, 1, 2 the ids are step_0 to step_3; the
// first two have no dependency and the last two each wait for step_0.
Json build_recommended_batch_dag(const std::vector<McpChainStage>& stages, std::string_view goal) {
  Json nodes = Json::array();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto& s = stages[i];
    Json args = Json::object();
    if (s.suggested_tool == "ctx_retrieve") args["query"] = std::string(goal);
    nodes.push_back(Json{{"args", std::move(args)},
                         {"depends_on", s.stage == 0 ? Json::array() : Json::array({"step_0"})},
                         {"id", fmt::format("step_{}", i)},
                         {"server", s.server},
                         {"tool", s.suggested_tool}});
  }
  return nodes;
}

namespace {

// The stages for a goal among the discovered servers, whose lower-case names are `names`.
std::vector<McpChainStage> chain_stages(const std::vector<DiscoveredMcpServer>& servers,
                                        const std::unordered_set<std::string>& names,
                                        std::string_view goal) {
  const auto lowered_goal = util::ascii_lower(goal);
  const auto words = goal_words(goal);
  const auto present = [&](std::string_view name) { return names.contains(std::string(name)); };

  std::vector<McpChainStage> st;
  // Must be pushed first: build_recommended_batch_dag names it step_0 and makes the stages above 0
  // depend on it.
  st.push_back({0, "parallel", "zorv", "ctx_retrieve",
                "Recall project-scoped context, avoid_repeating lessons, and token-safe brief "
                "first."});
  const bool code_words = hits(words, {"code", "bug", "bugs", "refactor", "architect",
                                       "architecture", "ui", "rust", "audit", "fix"});
  // `codebase` is sought as a substring of the whole goal, so `codebases` counts as well; the
  // other triggers need a whole word.
  if (present("graphify") && (code_words || lowered_goal.find("codebase") != std::string::npos)) {
    st.push_back({0, "parallel", "graphify", "query_graph",
                  "Locate exact AST symbols/call-sites before reading raw source files (saves "
                  "85%+ tokens)."});
  }
  if (present("obsidian") && hits(words, {"note", "notes", "memory", "vault", "plan"})) {
    st.push_back({0, "parallel", "obsidian", "search_notes",
                  "Cross-check Obsidian vault memory notes alongside SQLite+Vec context."});
  }
  const bool ui_words =
      hits(words, {"ui", "design", "mockup", "theme", "screen", "frontend", "layout"});
  if (ui_words && present("stitch")) {
    bool stitch_healthy = false;
    // Takes the first entry whose lower-case name is stitch. When discovery ran without the health
    // check, healthy is false only for a disabled entry, so the fallback then appears only in that
    // case.
    for (const auto& s : servers) {
      if (util::ascii_lower(s.name) == "stitch") {
        stitch_healthy = s.healthy;
        break;
      }
    }
    if (stitch_healthy) {
      st.push_back({1, "sequential", "stitch", "generate_screen_from_text",
                    "Generate or update Stitch UI mockups cleanly before frontend edits."});
    } else {
      st.push_back({1, "fallback", "browser_subagent", "invoke_subagent(browser)",
                    fmt::format("Stitch MCP unauthenticated -> automatically use `/browser` "
                                "subagent on {}.",
                                kStitchAppHost)});
    }
  }
  // Either spelling of the server name is accepted, but the stage itself says chrome_devtools.
  if ((ui_words || hits(words, {"browser", "web", "localhost", "audit", "dom", "css"})) &&
      (present("chrome_devtools") || present("chrome-devtools"))) {
    st.push_back({1, "parallel", "chrome_devtools", "take_snapshot",
                  "Inspect live DOM, console errors, network requests, or FPS visually."});
  }
  if (hits(words, {"deploy", "worker", "workers", "cloudflare", "r2", "d1"}) &&
      present("cloudflare")) {
    st.push_back({1, "sequential", "cloudflare", "worker_list",
                  "Verify Cloudflare Workers/R2/D1 targets before deploying."});
  }
  if (hits(words, {"3d", "mesh", "blender", "gltf", "glb"}) && present("blender")) {
    st.push_back({1, "sequential", "blender", "get_scene_info",
                  "Inspect/generate Blender 3D assets directly."});
  }
  if (hits(words, {"comfy", "comfyui", "image", "avatar", "render"}) && present("comfyui")) {
    st.push_back({1, "sequential", "comfyui", "server_info",
                  "Check ComfyUI workflow & partner models before generation."});
  }
  if (hits(words, {"email", "resend", "newsletter"}) && present("resend")) {
    st.push_back({1, "sequential", "resend", "list-domains",
                  "Verify sender domains & templates via Resend."});
  }
  // The two closing stages are added whatever the goal says. `Fix the UI layout`, with only
  // graphify and a healthy stitch besides zorv, yields ctx_retrieve, query_graph,
  // generate_screen_from_text, guardrail_verify and memory_commit.
  st.push_back({2, "sequential", "zorv", "guardrail_verify",
                "Enforce zero-regression verification before committing results."});
  st.push_back({2, "sequential", "zorv", "memory_commit",
                "Persist verified fix, upgrade rules, and evolve memory."});
  return st;
}

std::unordered_set<std::string> lower_names(const std::vector<DiscoveredMcpServer>& servers) {
  std::unordered_set<std::string> names;
  for (const auto& s : servers) names.insert(util::ascii_lower(s.name));
  return names;
}

}  // namespace

std::vector<McpChainStage> build_mcp_chain_stages(const core::HomeLayout& home,
                                                  std::string_view goal) {
  const auto servers = discover_mcp_servers(home, false);
  return chain_stages(servers, lower_names(servers), goal);
}

McpChainPlan build_mcp_chain_plan(const core::HomeLayout& home, std::string_view goal,
                                  bool include_health_check,
                                  const std::vector<std::string>& extra_servers,
                                  SkillsService* skills) {
  McpChainPlan plan;
  plan.goal = std::string(goal);
  plan.discovered_servers = discover_mcp_servers(home, include_health_check);
  auto names = lower_names(plan.discovered_servers);
  for (const auto& extra : extra_servers) {
    const auto trimmed = util::trim_unicode_whitespace(extra);
    if (trimmed.empty()) continue;
    // insert reports whether the name was new. With stitch discovered, a declared ` Stitch ` is
    // trimmed, lower-cased and skipped, so it cannot hide the discovered entry's health. This has
    // to happen before chain_stages runs, because names decides which servers a stage may use.
    if (!names.insert(util::ascii_lower(trimmed)).second) continue;
    plan.discovered_servers.push_back(
        {std::string(trimmed), "declared", "mcp", false, true, std::nullopt, std::nullopt});
  }

  for (const auto& s : plan.discovered_servers) {
    if (!s.healthy && !s.disabled && s.issue) {
      plan.warnings.push_back(
          fmt::format("{}: {} ({})", s.name, *s.issue, s.fallback_hint.value_or("check config")));
    }
  }
  plan.stages = chain_stages(plan.discovered_servers, names, goal);

  plan.matched_skills = match_skills(goal, skills);
  plan.recommended_batch_dag =
      Json{{"action", "dag"}, {"nodes", build_recommended_batch_dag(plan.stages, goal)}};

  std::string md = fmt::format("### Pre-Action Multi-MCP Plan ({} servers available, 3 stages)\n",
                               plan.discovered_servers.size());
  for (const auto& s : plan.stages) {
    md += fmt::format("- **Stage {} [{}]** `{}.{}` \u2014 {}\n", s.stage, s.mode, s.server,
                      s.suggested_tool, s.reason);
  }
  if (!plan.matched_skills.empty()) {
    md += fmt::format("- **Matched Custom Skills:** {}\n", join(plan.matched_skills, ", "));
  }
  if (!plan.warnings.empty()) {
    md += fmt::format("- **Warnings / Fallbacks:** {}\n", join(plan.warnings, " | "));
  }
  plan.summary_markdown = std::move(md);
  return plan;
}

}  // namespace zorv::mcp_servers
