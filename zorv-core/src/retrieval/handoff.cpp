/*
 * Turns one retrieval, made under the id of the agent that hands over, into a markdown brief and a
 * record around it. The retrieval comes first because its branch, session capsule, rules and hits
 * fill the sections; a section with nothing to show is left out with its heading. The file is
 * written last, from the finished markdown, and its outcome changes only the path in the record.
 */
#include "retrieval/handoff.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/ids.hpp"
#include "platform/confined_file.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::retrieval {

namespace {

// Keeps a snippet of several lines inside one markdown list item. Each line feed becomes one
// space, so the length does not change.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\n', ' ');
  return out;
}

}  // namespace

Result<HandoffCapsule> build_handoff_capsule(const HandoffServices& services,
                                             const std::string& from_agent,
                                             const std::string& to_agent,
                                             const std::optional<std::filesystem::path>& root,
                                             const std::optional<std::string>& note) {
  // A note of nothing but white space counts as no note, both for the query and for the Focus Note
  // line.
  const bool has_note = note && !util::trim_unicode_whitespace(*note).empty();
  CtxRetrieveRequest request;
  request.query = has_note ? *note : std::string(kHandoffDefaultQuery);
  request.agent_id = from_agent;
  request.project_root = root;
  request.budget_profile = BudgetProfile::balanced;
  request.max_tokens = kHandoffMaxTokens;
  request.limit = kHandoffLimit;
  if (!services.retrieve) return fail(CoreError::internal("Context retrieval is not available"));
  auto result = services.retrieve(request);
  if (!result) return std::unexpected(result.error());

  HandoffCapsule capsule;
  capsule.from_agent = from_agent;
  capsule.to_agent = to_agent;
  capsule.project_name = core::project_key(root);
  capsule.branch = result->active_branch;
  capsule.created_at = util::now_rfc3339();

  // A missing branch reads "unknown" in the markdown, while capsule.branch stays empty.
  std::string md = fmt::format(
      "# Zorv Handoff Capsule ({} -> {})\n- **Project:** `{}` (branch `{}`)\n- **Generated:** {}\n",
      from_agent, to_agent, capsule.project_name, result->active_branch.value_or("unknown"),
      capsule.created_at);
  if (has_note) {
    // The retrieval above searched with the note as given; the sanitizer works only on the copy
    // that goes into the markdown.
    const std::string focus =
        services.sanitize_untrusted_text ? services.sanitize_untrusted_text(*note) : *note;
    md += fmt::format("- **Focus Note:** {}\n", focus);
  }
  if (result->session_capsule) {
    md += fmt::format("\n## Continuity Capsule\n{}\n",
                      util::trim_unicode_whitespace(*result->session_capsule));
  }
  if (!result->do_not_rules.empty()) {
    md += "\n## Active Guardrails\n";
    for (std::size_t i = 0; i < std::min(kHandoffListCap, result->do_not_rules.size()); ++i) {
      md += fmt::format("- {}\n", result->do_not_rules[i]);
    }
  }
  if (!result->hits.empty()) {
    md += "\n## Recent Context Anchors\n";
    for (std::size_t i = 0; i < std::min(kHandoffListCap, result->hits.size()); ++i) {
      const auto& hit = result->hits[i];
      md += fmt::format("- `{}`: {}\n", hit.doc_path,
                        one_line(util::utf8_prefix(hit.snippet, kHandoffSnippetChars)));
    }
  }
  capsule.handoff_markdown = std::move(md);

  if (root) {
    const auto file = *root / ".zorv" / "HANDOFF.md";
    // Only into an existing project folder, never through a link out of it; the capsule is
    // replaced whole, so two handoffs at once never leave a torn file.
    auto written =
        platform::write_file_confined(*root, ".zorv", "HANDOFF.md", capsule.handoff_markdown);
    if (written) {
      capsule.handoff_file_path = error::lossy_path(file);
    } else {
      // A failed write is logged and not returned as an error, since the capsule still carries the
      // whole markdown.
      spdlog::warn("Handoff capsule not written to {}: {}", error::lossy_path(file),
                   written.error().message());
    }
  }
  return capsule;
}

}  // namespace zorv::retrieval
