/*
 * Fills one small value for each report or record type, turns it into JSON through that type's own
 * writer, and compares the result with a literal, character by character. The values are built
 * first, then a table pairs the text produced with the text expected, and a single loop at the end
 * checks the pairs. Some writers return finished text, while others return a JSON value that the
 * table dumps itself. Because whole strings are compared, a renamed key, a moved field or a
 * changed default shows up as a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/export.hpp"
#include "bundle/import.hpp"
#include "compute/gpu_probe.hpp"
#include "git_memory/sync_result.hpp"
#include "guardrails/branch_policy.hpp"
#include "guardrails/test_integrity.hpp"
#include "harnesses/wiring.hpp"
#include "policy/auto_tune.hpp"
#include "skills_engine/repo.hpp"
#include "skills_engine/synthesize.hpp"
#include "telemetry/bridge.hpp"

namespace zorv {
namespace {

// The exact text of the reports and records written from their descriptions: key order, null
// for an absent text, number forms.
TEST(RecordBytes, ReportsAndRecordsKeepTheirText) {
  // One row of the table. The produced text is owned by the row, since it comes from a temporary,
  // while the expected text can stay a plain pointer because string literals live for the whole
  // program.
  struct Case {
    std::string got;
    const char* want;
  };
  // Designated initializers must follow the declaration order of the struct, so reordering its
  // members stops this from compiling. The empty optional at the end is what yields
  // `"heavy_gpu_app_name":null`.
  compute::VramStatus vram{.gpu_present = true,
                           .gpu_name = "RTX",
                           .total_vram_mb = 8192,
                           .used_vram_mb = 100,
                           .zorv_vram_mb = 0,
                           .external_vram_mb = 100,
                           .gpu_util_pct = 7,
                           .heavy_gpu_app_active = false,
                           .heavy_gpu_app_name = std::nullopt};
  // Only four members are set. The others keep their defaults, so the expected text also pins
  // those: `"logical_cores":0`, `"has_gpu":false` and `"recommended_compute_mode":""`.
  policy::AutoTuneProfile tune;
  tune.worker_threads = 4;
  tune.default_cpu_pct = 80;
  tune.recommended_graphics_preset = "balanced";
  tune.summary_reason = "r";
  // Leaves the project and last event type unset, which must come out as null, while the untouched
  // display name comes out as an empty string.
  telemetry::AgentSatellite sat;
  sat.id = "a";
  sat.lobe_id = 2;
  // The enumerator is written as the lowercase word `"online"`, not as a number.
  sat.state = telemetry::SatelliteState::Online;
  sat.last_transport = "stdio";
  // A negative value shows that the sign survives: the text must hold `-5`, not a wrapped unsigned
  // number.
  sat.last_seen_ms = -5;
  // Filled by position, so the values follow the member order. Swapping two text members in the
  // struct would still compile, but `"t"` and `"a"` would then appear under the wrong keys.
  telemetry::LobeEvent event{"e", "t", "a", "call", "ok", "http", 3, "s", true};
  // The empty second list must be written as `[]`, not as null or left out.
  guardrails::TestSummary summary{{"x"}, {}, 1, 0};
  skills_engine::SkillsRepoStatus repo;
  repo.found = true;
  repo.skills_count = 2;
  repo.note = "n";
  // One case with one expected term and no forbidden terms, so the indented output shows both list
  // forms: a filled list is spread over several lines, an empty one stays `[]` on its line.
  skills_engine::SkillEvalSuite suite{{{"a", "p", true, {"x"}, {}}}};
  // The counters 1, 2, 3 and 4 all differ, so two swapped fields cannot cancel out. The inner
  // braces make one missing model, which covers a list of nested records.
  bundle::BundleImportReport imported{"b", false, "c", true, 1, 2, 3, 4, {{"m", "M", "k", "u"}}};
  // Adjacent literals are joined with nothing between them, so each piece has to carry its own
  // comma or line break. Two rows expect indented text, and they end differently: the repo config
  // closes with a newline, the eval suite does not. The repo config row takes its input from the
  // default config, so changing a default branch, template or allowlist entry means changing this
  // text too.
  const Case cases[] = {
      {git_memory::git_sync_result_to_json({"push", std::nullopt, "main", true, "o"}),
       R"({"action":"push","remote_url":null,"branch":"main","committed":true,"output":"o"})"},
      {compute::vram_status_json(vram),
       R"({"gpu_present":true,"gpu_name":"RTX","total_vram_mb":8192,"used_vram_mb":100,)"
       R"("zorv_vram_mb":0,"external_vram_mb":100,"gpu_util_pct":7,)"
       R"("heavy_gpu_app_active":false,"heavy_gpu_app_name":null})"},
      {policy::auto_tune_profile_json(tune),
       R"({"worker_threads":4,"logical_cores":0,"total_ram_mb":0,"available_ram_mb":0,)"
       R"("has_gpu":false,"total_vram_mb":0,"sqlite_cache_mb":0,"max_ram_cache_mb":0,)"
       R"("default_cpu_pct":80,"recommended_graphics_preset":"balanced",)"
       R"("recommended_compute_mode":"","recommended_model_mode":"",)"
       R"("recommended_embed_batch_size":0,"summary_reason":"r"})"},
      {telemetry::agent_satellite_to_json(sat).dump(),
       R"({"id":"a","display_name":"","kind":"","lobe_id":2,"state":"online","hud_label":"",)"
       R"("project_id":null,"last_event_type":null,"last_transport":"stdio",)"
       R"("last_seen_ms":-5,"tokens_saved":0,"call_count":0})"},
      {telemetry::lobe_event_to_json(event).dump(),
       R"({"event_id":"e","timestamp":"t","agent_id":"a","event_type":"call","status":"ok",)"
       R"("transport":"http","lobe_id":3,"summary":"s","blocked":true})"},
      {harnesses::wire_report_to_json({"claude", "/c", "stdio", "/p", std::nullopt, true}).dump(),
       R"({"target":"claude","config_path":"/c","transport":"stdio","companion_path":"/p",)"
       R"("backup_path":null,"written":true})"},
      {harnesses::wire_status_to_json({"claude", "Claude", "/c", false}).dump(),
       R"({"target":"claude","display_name":"Claude","config_path":"/c","wired":false})"},
      {bundle::bundle_export_report_to_json(
           {"/o.zip", true, "x", std::nullopt, false, 0, 3, 1024, "ab"}),
       R"({"output_path":"/o.zip","encrypted":true,"cipher_suite":"x","pq_keyfile_path":null,)"
       R"("include_db":false,"db_files_included":0,"file_count":3,"total_bytes":1024,)"
       R"("manifest_sha256":"ab"})"},
      {skills_engine::skills_repo_status_to_json(repo),
       R"({"repo_path":"","remote_url":"","last_synced":null,"found":true,)"
       R"("git_initialized":false,"remote_configured":false,"gitignore_valid":false,)"
       R"("gitattributes_valid":false,"skills_count":2,"plugins_count":0,"git_dir_bytes":0,)"
       R"("lfs_dir_bytes":0,"pruned_remote_refs":false,"pruned_lfs":false,"gc_ran":false,)"
       R"("applied":false,"note":"n"})"},
      {skills_engine::skill_eval_suite_to_json(suite),
       "{\n  \"cases\": [\n    {\n      \"id\": \"a\",\n      \"prompt\": \"p\",\n"
       "      \"should_trigger\": true,\n      \"expected_terms\": [\n        \"x\"\n"
       "      ],\n      \"forbidden_terms\": []\n    }\n  ]\n}"},
      {bundle::bundle_import_report_to_json(imported),
       R"({"bundle_path":"b","was_encrypted":false,"cipher_suite":"c","include_db":true,)"
       R"("db_files_extracted":1,"files_extracted":2,"total_bytes":3,)"
       R"("manifest_schema_version":4,"missing_models":[{"id":"m","display_name":"M",)"
       R"("kind":"k","download_url":"u"}]})"},
      {guardrails::test_summary_to_json(summary).dump(),
       R"({"passed_tests":["x"],"failed_tests":[],"total_passed":1,"total_failed":0})"},
      {guardrails::encode_repo_config(guardrails::default_repo_config()),
       "{\n  \"protected_branches\": [\n    \"main\",\n    \"master\",\n    \"release/*\"\n  ],\n"
       "  \"default_base\": \"main\",\n  \"integration_base\": \"main\",\n"
       "  \"namespace\": \"\",\n  \"branch_templates\": {\n"
       "    \"feature\": \"{ns}feature/f-{seq}\",\n    \"bugfix\": \"{ns}bugfix/b-{seq}\",\n"
       "    \"hotfix\": \"{ns}hotfix/h-{seq}\"\n  },\n  \"command_allowlist\": [\n"
       "    \"cargo\",\n    \"rustfmt\",\n    \"cargo clippy\",\n    \"npm\",\n    \"pnpm\",\n"
       "    \"pytest\",\n    \"git\"\n  ],\n  \"protected_paths\": [\n    \".git\",\n"
       "    \".zorv/isolated\",\n    \".env\"\n  ]\n}\n"},
  };
  // Comparing a std::string with a char pointer compares contents. EXPECT lets the remaining rows
  // run after a mismatch, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zorv
