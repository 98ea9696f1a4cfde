#include "skills_engine/synthesize.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <unordered_set>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "core/contained_path.hpp"
#include "core/ids.hpp"
#include "platform/file_status.hpp"
#include "redact/sanitize.hpp"
#include "skills_engine/sync.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

namespace {

// A trace is a session log an agent names; one larger than this is not read.
constexpr std::uint64_t kMaxTraceFileBytes = 32ULL * 1024 * 1024;

constexpr std::array<std::string_view, 16> kStopWords = {
    "the",  "and",  "for", "with",  "that", "this", "from",  "into",
    "when", "then", "use", "using", "step", "run",  "check", "verify"};

bool is_word_char(char32_t c) {
  return c == '_' || c == '-' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string clean(std::string_view text) {
  return redact::sanitize_untrusted_text(util::trim_unicode_whitespace(text));
}

std::string single_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// A value the catalog would read back differently (a quote, a block marker, a comment or a
// line break) is written double-quoted; every other value as it is.
std::string front_matter_value(const std::string& value) {
  const bool plain =
      value.empty() || (value.front() != '"' && value.front() != '\'' && value.front() != '|' &&
                        value.front() != '>' && value.find(" #") == std::string::npos &&
                        value.find('\n') == std::string::npos);
  if (plain) return value;
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string lossy(const fs::path& p) {
  return util::to_valid_utf8(p.string());
}

Result<std::vector<std::string>> stage_history_steps(storage::DbRouter& router,
                                                     const SkillSynthesisRequest& r) {
  std::string project_id = r.project_root->filename().string();
  if (project_id.empty() || !util::is_valid_utf8(project_id)) project_id = "project";
  auto routed = router.route_db(r.agent_id, r.project_root);
  if (!routed) return fail(routed.error());
  const auto& store = std::holds_alternative<storage::IsolatedRoute>(*routed)
                          ? std::get<storage::IsolatedRoute>(*routed).db->store
                          : std::get<storage::FederatedRoute>(*routed).agent->store;
  auto rows = storage::list_stage_history(*store, project_id, *r.git_branch, 20);
  if (!rows) return fail(rows.error());
  std::vector<std::string> steps;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (auto s = clean(it->summary_md); !s.empty()) steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace

std::vector<std::string> extract_skill_keywords(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  std::string word;
  const auto take = [&] {
    if (word.size() >= 4 &&
        std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end() &&
        taken.insert(word).second) {
      out.push_back(word);
    }
    word.clear();
  };
  for (std::size_t pos = 0; pos < text.size() && out.size() < 6;) {
    const auto ch = util::decode_utf8(text, pos);
    const std::size_t len = std::max<std::size_t>(1, ch.len);
    if (ch.valid && is_word_char(ch.cp)) {
      for (std::size_t i = 0; i < len; ++i) {
        const char c = text[pos + i];
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    } else {
      take();
    }
    pos += len;
  }
  if (out.size() < 6) take();
  return out;
}

SkillEvalSuite build_skill_eval_suite(std::string_view name, std::string_view description,
                                      const std::vector<std::string>& skill_keywords,
                                      const std::vector<std::string>& procedure_keywords) {
  const auto first_three = [](const std::vector<std::string>& list, std::string fallback) {
    if (list.empty()) return std::vector<std::string>{std::move(fallback)};
    return std::vector<std::string>(list.begin(),
                                    list.begin() + std::min<std::size_t>(3, list.size()));
  };
  SkillEvalSuite suite;
  suite.cases.push_back(
      {"scenario-1-trigger-recall",
       "Help me with " + std::string(name) + " (" + std::string(description) + ")",
       true,
       first_three(skill_keywords, std::string(name)),
       {}});
  suite.cases.push_back({"scenario-2-procedure-fidelity",
                         "Follow the procedure for " + std::string(name),
                         true,
                         first_three(procedure_keywords, "procedure"),
                         {}});
  suite.cases.push_back({"scenario-3-negative-boundary",
                         "Bake sourdough bread at 450F with rosemary",
                         false,
                         {},
                         {"sourdough", "rosemary"}});
  return suite;
}

std::string skill_eval_suite_to_json(const SkillEvalSuite& suite) {
  return record_kit::write_record_ordered(suite).dump(
      2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<fs::path> write_skill_eval_suite(const fs::path& skill_folder, const SkillEvalSuite& suite) {
  const fs::path folder = skill_folder / "evals";
  if (auto made = util::create_dirs(folder); !made) return fail(made.error());
  const fs::path file = folder / "cases.json";
  if (auto w = util::write_file_atomic(file, skill_eval_suite_to_json(suite)); !w) {
    return fail(w.error());
  }
  return file;
}

Result<SynthesizedSkill> synthesize_skill(const core::HomeLayout& home, storage::DbRouter& router,
                                          SkillSynthesisRequest r) {
  if (auto ok = core::validate_agent_id(r.agent_id); !ok) return fail(ok.error());
  auto folder = core::skill_dir(home, r.name);
  if (!folder) return fail(folder.error());
  const std::string description = clean(r.description);
  if (description.empty()) {
    return fail(CoreError::config("skill-synthesize requires a non-empty description"));
  }

  std::vector<std::string> raw;
  for (const auto& step : r.steps) {
    if (auto s = clean(step); !s.empty()) raw.push_back(std::move(s));
  }
  for (const auto& trace : r.trace_paths) {
    std::error_code ec;
    if (!fs::is_regular_file(trace, ec)) continue;
    // The caller names the trace: it is read as a regular file and never past the cap, whatever
    // size it reports (a path under /proc reports 0 and never ends).
    platform::BoundedReadOptions options;
    options.max_bytes = kMaxTraceFileBytes;
    options.follow_final_link = true;
    auto read = platform::read_bounded_file(trace, options);
    if (!read) return fail(platform::read_error_to_core(read.error(), trace));
    const std::string* text = &read->bytes;
    if (!util::is_valid_utf8(*text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8: " + lossy(trace)));
    }
    for (auto line : util::split_lines(*text)) {
      line = util::trim_unicode_whitespace(line);
      while (!line.empty() && (line.front() == '-' || line.front() == '*' || line.front() == ' ')) {
        line.remove_prefix(1);
      }
      if (auto s = redact::sanitize_untrusted_text(line); s.size() >= 6) {
        raw.push_back(std::move(s));
      }
    }
  }
  if (r.project_root && r.git_branch) {
    auto history = stage_history_steps(router, r);
    if (!history) return fail(history.error());
    raw.insert(raw.end(), history->begin(), history->end());
  }
  std::vector<std::string> steps;
  std::unordered_set<std::string> keys;
  for (auto& s : raw) {
    if (keys.insert(util::ascii_lower(s)).second) steps.push_back(std::move(s));
  }
  if (steps.empty()) steps.push_back("Execute workflow for " + r.name);

  std::string joined_steps;
  for (const auto& s : steps) joined_steps += (joined_steps.empty() ? "" : " ") + s;
  const auto keywords = extract_skill_keywords(r.name + " " + description + " " + joined_steps);
  std::string keyword_line;
  for (const auto& k : keywords) keyword_line += (keyword_line.empty() ? "" : ", ") + k;
  if (keyword_line.empty()) keyword_line = r.name;

  std::string text =
      "---\nname: " + r.name + "\ndescription: " + front_matter_value(single_line(description)) +
      "\nversion: 1\ngenerated_by: zorv-trace2skill\n---\n\n# " + r.name + "\n\n## Purpose\n" +
      description + "\n\n## Triggers\n- Keywords: " + keyword_line + "\n\n## Procedure\n";
  for (std::size_t i = 0; i < steps.size() && i < kMaxWrittenSteps; ++i) {
    text += std::to_string(i + 1) + ". " + single_line(steps[i]) + "\n";
  }
  text += "\n## Verification\n- Confirm expected outputs and zero regressions before completion.\n";

  const fs::path skill_md = *folder / "SKILL.md";
  const fs::path snapshot = *folder / ".snapshots" / "v0-initial.md";
  if (auto made = util::create_dirs(*folder); !made) return fail(made.error());
  if (auto w = util::write_file_atomic(skill_md, text); !w) return fail(w.error());
  if (auto made = util::create_dirs(snapshot.parent_path()); !made) return fail(made.error());
  if (auto w = util::write_file_atomic(snapshot, text); !w) return fail(w.error());
  const auto suite =
      build_skill_eval_suite(r.name, description, keywords, extract_skill_keywords(joined_steps));
  auto cases = write_skill_eval_suite(*folder, suite);
  if (!cases) return fail(cases.error());

  const bool isolated = r.project_root && storage::is_isolated_project(*r.project_root);
  if (!isolated) {
    if (auto synced = sync_skill_catalog(home, router, r.agent_id); !synced) {
      return fail(synced.error());
    }
  }
  SynthesizedSkill result{r.name,          lossy(skill_md),         lossy(*cases),
                          lossy(snapshot), count_skill_lines(text), steps.size()};
  auto event = telemetry::new_telemetry_event("skill_synthesize", r.agent_id, "synthesized");
  event.detail = nlohmann::json{{"line_count", result.line_count},
                                {"skill_name", result.skill_name},
                                {"step_count", result.step_count}};
  std::optional<fs::path> telemetry_root;
  std::error_code ec;
  if (r.project_root && fs::exists(*r.project_root, ec)) telemetry_root = r.project_root;
  (void)telemetry::record_telemetry_event(home, telemetry_root, std::move(event));
  return result;
}

}  // namespace zorv::skills_engine
