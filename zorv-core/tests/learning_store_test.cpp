/*
 * Pins the behaviour of the learning store: the exact JSON and Markdown it writes, the error texts
 * of its decoders, and how lessons and suggestions are ranked, filtered and turned into rules. The
 * tests that need a store point a HomeLayout at a temporary folder, put bytes there with write or
 * a save call, then load them or read the raw file back. Tests of pure functions skip the disk and
 * compare returned values directly. The lesson and suggestion builders fix the fields a test does
 * not care about, so an expectation depends on the few values passed in. Many expectations are
 * full strings, so a change of field order, wording or limit shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "learning/evolver.hpp"
#include "learning/learning_io.hpp"
#include "learning/lessons.hpp"
#include "learning/routing_policy.hpp"
#include "learning/rule_notes.hpp"
#include "learning/suggestions.hpp"
#include "learning/surfacing.hpp"
#include "scoped_env.hpp"
#include "secret_samples.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace zorv::learning {
namespace {

namespace fs = std::filesystem;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

// Binary mode keeps line endings and odd bytes as stored, which the exact comparisons need. A file
// that cannot be opened gives an empty string, so a check that some text is absent would pass on a
// missing file by itself.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, since a fresh home may not have them, and replaces existing
// content. The stream is a temporary that closes at the end of the statement, so the bytes are
// flushed before the code under test opens the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Symptom, cause, evidence and time are fixed. Ranking tests vary only title, rule, severity, seen
// count and keywords.
LessonRecord lesson(std::string title, std::string rule, std::uint8_t severity, std::uint64_t seen,
                    std::vector<std::string> keywords) {
  auto l = make_lesson_record(LessonArchetype::state_bug, std::move(title), "s", "c",
                              std::move(rule), "e", severity, "2024-05-01T08:30:00Z");
  l.seen_count = seen;
  // make_lesson_record has already derived keywords from the title and rule. Replacing them lets a
  // test decide exactly which query words match.
  l.keywords = std::move(keywords);
  return l;
}

TEST(LearningLessons, IdsAndKeywords) {
  // Titles that differ only in ASCII case share an id, so the same lesson worded in another case
  // is not a new one.
  EXPECT_EQ(lesson_id(LessonArchetype::state_bug, "Fix Build"),
            lesson_id(LessonArchetype::state_bug, "fix build"));
  // Case folding stops at ASCII: the capital and small accented letters are different bytes and
  // give different ids. The literals are split because a hex escape would otherwise swallow the C
  // that follows it.
  EXPECT_NE(lesson_id(LessonArchetype::state_bug,
                      "\xC3\x89"
                      "COLE"),
            lesson_id(LessonArchetype::state_bug,
                      "\xC3\xA9"
                      "cole"));
  // A literal id catches a change in the hashing itself, which the comparisons above would miss
  // because both sides would move together.
  EXPECT_EQ(lesson_id(LessonArchetype::hallucinated_symbol,
                      "Verify exact crate exports and signatures before importing"),
            "0b6e779a9398d097");
  // Words are lowercased, and underscores and inner hyphens do not split them. "2" is dropped, and
  // so are "check" and "then" although they are longer than the kept "the", so length alone does
  // not decide.
  EXPECT_EQ(extract_mistake_keywords("Check the Config_File before deploy-step 2, then retry!"),
            (std::vector<std::string>{"the", "config_file", "before", "deploy-step", "retry"}));
  // Duplicates are removed after lowercasing, and the order of first appearance is kept.
  EXPECT_EQ(extract_mistake_keywords("Alpha alpha ALPHA beta"),
            (std::vector<std::string>{"alpha", "beta"}));
  // This word has two characters but three bytes, and it is kept.
  EXPECT_EQ(extract_mistake_keywords("n\xC3\xA9"), (std::vector<std::string>{"n\xC3\xA9"}));
  // Twelve distinct words go in and ten come out, which is the cap.
  EXPECT_EQ(extract_mistake_keywords("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll").size(),
            10u);
  // Title words come first, then new words from the rule: "cache" and "deploy" occur again in the
  // rule but are not repeated, and "always" is filtered out. A new record counts as seen once,
  // with both times equal.
  const auto r = make_lesson_record(LessonArchetype::state_bug, "Deploy cache", "s", "c",
                                    "Warm cache before deploy always", "e", 5, "T");
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"deploy", "cache", "warm", "before"}));
  EXPECT_EQ(r.seen_count, 1u);
  EXPECT_EQ(r.first_seen, r.last_seen);
}

TEST(LearningLessons, UnreadableStoresReadAsEmpty) {
  TempDir dir;
  core::HomeLayout home(dir.path());
  const auto good = lesson("T", "R", 4, 1, {"k"});
  const auto record = json::write_compact(lesson_to_json(good));
  // Each text has one defect: no content, a byte order mark, trailing text, missing fields, a
  // variant name in the wrong case, or a severity that does not fit in eight bits. The replace
  // lengths 9 and 12 are those of state_bug and "severity":4, so the rest of the record stays
  // valid.
  for (const std::string& text : std::vector<std::string>{
           std::string(""), "\xEF\xBB\xBF[" + record + "]", "[" + record + "] x",
           "[{\"id\":\"x\"}]",
           "[" + std::string(record).replace(record.find("state_bug"), 9, "State_Bug") + "]",
           "[" +
               std::string(record).replace(record.find("\"severity\":4"), 12, "\"severity\":300") +
               "]"}) {
    write(lessons_json_path(home), text);
    EXPECT_TRUE(load_lessons(home).empty()) << text;
  }
  // The control case: the same record loads when undamaged, so the empty results above come from
  // the defects and not from the record.
  write(lessons_json_path(home), "[" + record + "]");
  ASSERT_EQ(load_lessons(home).size(), 1u);
  // A change moves the unreadable file aside before writing over it.
  write(lessons_json_path(home), "[garbage");
  EXPECT_TRUE(load_lessons_for_change(home).empty());
  // The original name must be free again, so that the next save starts a new file and the old
  // bytes survive under another name.
  EXPECT_FALSE(fs::exists(lessons_json_path(home)));
  bool aside = false;
  // The suffix after "corrupt-" is not fixed, so the folder is searched by prefix.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    aside = aside || e.path().filename().string().starts_with("lessons.json.corrupt-");
  }
  EXPECT_TRUE(aside);
}

TEST(LearningLessons, SaveRendersMarkdown) {
  TempDir dir;
  // The test does not create the "h" folder itself, so the save has to succeed without it having
  // been prepared.
  core::HomeLayout home(dir.path() / "h");
  ASSERT_TRUE(save_lessons(home, {}));
  EXPECT_EQ(read(lessons_json_path(home)), "[]\n");
  // With no lessons the Markdown still holds its fixed heading text. The byte count pins it
  // without repeating it here.
  EXPECT_EQ(read(lessons_md_path(home)).size(), 132u);
  // A line break and asterisks in a title reach the Markdown unescaped, and the JSON store must
  // return them unchanged.
  auto l = lesson("Line\nbreak *x*", "Rule", 4, 2, {});
  ASSERT_TRUE(save_lessons(home, {l}));
  EXPECT_NE(
      read(lessons_md_path(home))
          .find("## [state_bug] Line\nbreak *x* (seen=2x, severity=4/5)\n- **Root Cause:** c\n"
                "- **Prevention Rule:** Rule\n- **Symptom:** s\n- **Evidence:** `e`\n\n"),
      std::string::npos);
  EXPECT_EQ(load_lessons(home), std::vector<LessonRecord>{l});
}

// lessons.md, decisions.md and the rules files are pushed with the memory: whatever a lesson or
// a rule quotes goes out redacted.
TEST(LearningMarkdown, WritersOfPushedNotesRedactSecrets) {
  TempDir dir;
  core::HomeLayout home(dir.path() / "h");
  for (const auto& sample : test_samples::kSecretSamples) {
    // Samples whose kind starts with pii_ are left out, so the expectations below say nothing
    // about them.
    if (sample.kind.starts_with("pii_")) continue;
    const std::string text(sample.text);
    // The sample goes into title, symptom, cause and rule at once, so one field rendered without
    // redaction is enough to fail the search.
    auto l = make_lesson_record(LessonArchetype::state_bug, "title " + text, "symptom " + text,
                                "cause " + text, "rule " + text, "e", 5, "2024-05-01T08:30:00Z");
    l.seen_count = 3;
    ASSERT_TRUE(save_lessons(home, {l}));
    const auto md = read(lessons_md_path(home));
    EXPECT_EQ(md.find(sample.secret), std::string::npos) << sample.kind;
    // The marker shows that the lesson was rendered with its secret replaced. Without this check,
    // an empty or missing file would satisfy the line above.
    EXPECT_NE(md.find("[REDACTED]"), std::string::npos) << sample.kind;
    const auto promoted = promote_lessons_text("# Decisions\n", {l}).first;
    EXPECT_EQ(promoted.find(sample.secret), std::string::npos) << sample.kind;
    const auto rules = dir.path() / "AGENTS.md";
    // New rules are added to an existing block, so the file is removed to keep text from an
    // earlier sample out of this check.
    fs::remove(rules);
    ASSERT_TRUE(write_suggested_rules_block(rules, "- " + text));
    EXPECT_EQ(read(rules).find(sample.secret), std::string::npos) << sample.kind;
  }
  // The store itself keeps what it was given; only the pushed rendering is redacted.
  EXPECT_NE(read(lessons_json_path(home)).find("title"), std::string::npos);
}

TEST(LearningLessons, StoredFormAndDecoderTexts) {
  const auto l = lesson("T", "R", 4, 2, {"k"});
  const auto record = json::write_compact(lesson_to_json(l));
  EXPECT_EQ(record,
            R"({"id":")" + l.id +
                R"(","archetype":"state_bug","title":"T","symptom":"s","root_cause":"c",)"
                R"("prevention_rule":"R","evidence_source":"e","seen_count":2,"severity":4,)"
                R"("keywords":["k"],"first_seen":"2024-05-01T08:30:00Z",)"
                R"("last_seen":"2024-05-01T08:30:00Z"})");
  // The decoder also accepts a record as an array of twelve values in field order, with the
  // archetype as a one-key map holding null.
  const std::string array = R"([")" + l.id +
                            R"(",{"state_bug":null},"T","s","c","R","e",2,4,["k"],)"
                            R"("2024-05-01T08:30:00Z","2024-05-01T08:30:00Z"])";
  EXPECT_EQ(lesson_from_json(json::Value::parse(array)), l);
  auto without_keywords = json::Value::parse(record);
  // Keywords may be missing and then read as empty, unlike last_seen, whose absence is an error at
  // the end of this test.
  without_keywords.erase("keywords");
  auto read = lesson_from_json(without_keywords);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->keywords.empty());

  // Parses a fresh copy for each call, so every case has just the one changed field and the error
  // can only come from it.
  const auto with = [&](std::string_view key, std::string_view value) {
    auto v = json::Value::parse(record);
    v[std::string(key)] = json::Value::parse(value);
    return v;
  };
  // The array form must have exactly twelve values: one is too few, and cutting the closing
  // bracket to append ",1]" makes thirteen. The other cases check type before range: 300 is a
  // valid integer but does not fit u8, and -1 does not fit u64.
  const std::pair<json::Value, const char*> refused[] = {
      {json::Value::parse(R"(["a"])"), "invalid length, expected 12 fields"},
      {json::Value::parse(array.substr(0, array.size() - 1) + ",1]"),
       "invalid length, expected 12 fields"},
      {json::Value(5), "invalid type: integer `5`, expected struct LessonRecord"},
      {with("archetype", "5"), "invalid type: integer `5`, expected enum LessonArchetype"},
      {with("archetype", R"({"state_bug":1})"), "invalid type: map, expected enum LessonArchetype"},
      {with("archetype", R"("State_Bug")"),
       "unknown variant `State_Bug`, expected one of `hallucinated_symbol`, `command_mismatch`, "
       "`state_bug`, `user_correction`, `verification_gap`"},
      {with("seen_count", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("severity", "300"), "invalid value: integer `300`, expected u8"},
      {with("keywords", "[1]"), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [value, error] : refused) {
    auto decoded = lesson_from_json(value);
    ASSERT_FALSE(decoded) << value.dump();
    EXPECT_EQ(decoded.error().message(), std::string("JSON serialization error: ") + error);
  }
  auto v = json::Value::parse(record);
  // Removing a required key names that key in the message.
  v.erase("last_seen");
  EXPECT_EQ(lesson_from_json(v).error().message(),
            "JSON serialization error: missing field `last_seen`");
}

TEST(LearningRecords, ResultForms) {
  const RuleNote note{"T", "DO a", "DO NOT b", "c", "p", "s"};
  // The note's keys come out in alphabetical order, whereas the evolution report below keeps the
  // order of its fields.
  EXPECT_EQ(rule_note_to_json(note).dump(),
            R"({"do_not_rule":"DO NOT b","do_rule":"DO a","precise_summary":"s",)"
            R"("prevention_rule":"p","root_cause":"c","title":"T"})");
  EvolutionReport report{1, 2, 3, 4, 5, 6, 7, 8, true, "note"};
  EXPECT_EQ(evolution_report_to_json(report),
            R"({"lessons_new":1,"lessons_total":2,"promoted_rules":3,"chunks_deduped":4,)"
            R"("expired_edges_pruned":5,"files_resynced":6,"vectors_written":7,)"
            R"("suggestions_total":8,"git_synced":true,"git_sync_note":"note"})");
  // An absent note is written as null, so the key is present in either case.
  report.git_sync_note.reset();
  EXPECT_NE(evolution_report_to_json(report).find(R"("git_sync_note":null})"), std::string::npos);
}

TEST(LearningLessons, RelevantLessonsScoreAndBudget) {
  const std::vector<LessonRecord> lessons = {
      lesson("Unrelated severe", "Rule one", 5, 1, {"zzz"}),
      lesson("Cache", "Rule two", 4, 7, {"cache", "warm"}),
      lesson("No match", "Rule three", 4, 9, {"qqq"}),
      lesson("Log", "Rule four", 3, 1, {"log"}),
  };
  // The score adds 10 for a keyword hit, twice the severity, and the seen count up to 5. "No
  // match" would score 8 + 5 = 13, more than the 11 of "Unrelated severe", yet it is missing
  // although there is room for five: without a keyword hit, severity 4 is not enough here while 5
  // is.
  auto got = relevant_lessons_in(lessons, "The CACHE is cold, catalog", 5, 1000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].title, "Cache");  // 10 + 8 + 5 = 23
  EXPECT_EQ(got[1].title, "Log");    // 'log' inside 'catalog': 10 + 6 + 1 = 17
  EXPECT_EQ(got[2].title, "Unrelated severe");
  EXPECT_EQ(relevant_lessons_in(lessons, "cache", 0, 1000).size(), 0u);
  // The first is taken over budget; the next one that would pass it ends the list.
  EXPECT_EQ(relevant_lessons_in(lessons, "The CACHE is cold, catalog", 5, 1).size(), 1u);
}

TEST(LearningSuggestions, IdsSlugsAndKinds) {
  // The title is trimmed and lowercased before hashing, so this id equals the one for "fix build".
  // The kind is hashed too, which keeps a create and an upgrade with the same title apart.
  EXPECT_EQ(suggestion_id(retrieval::SuggestionKind::create_skill, "  Fix Build  "),
            "be25008adc2de1");
  EXPECT_EQ(suggestion_id(retrieval::SuggestionKind::create_skill, "fix build"), "be25008adc2de1");
  EXPECT_EQ(suggestion_id(retrieval::SuggestionKind::upgrade_skill, "fix build"), "5861c30b80ca2e");
  struct Slug {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Runs of other characters, non-ASCII letters included, become one hyphen, and hyphens at the
  // ends go. The limit is applied before the last trim: 35 letters plus "-bbb" cut at 36 ends in a
  // hyphen, which leaves 35. A cut may fall inside a word, as in "chec". When nothing usable
  // remains, a fixed name is used.
  for (const auto& c : std::vector<Slug>{
           {"Fix: the Build -- Now!", 40, "fix-the-build-now"},
           {"\xC3\x9C"
            "ber Gr\xC3\xB6\xC3\x9F"
            "e",
            40, "ber-gr-e"},
           {"---", 40, "zorv-item"},
           {"", 40, "zorv-item"},
           {std::string(35, 'a') + "-bbb", 36, std::string(35, 'a')},
           {"Deploy to Staging & Verify Health-Checks", 36, "deploy-to-staging-verify-health-chec"},
       }) {
    EXPECT_EQ(slugify_name(c.in, c.max), c.out) << c.in;
  }
  // Typed words are trimmed, matched without regard to case, and may be aliases of the stored
  // names. Near misses such as the plural "skills" give no kind instead of a guess.
  EXPECT_EQ(parse_suggestion_kind(" Tool_Chain "), retrieval::SuggestionKind::save_mcp_chain);
  EXPECT_EQ(parse_suggestion_kind("RULE"), retrieval::SuggestionKind::update_global_rule);
  EXPECT_EQ(parse_suggestion_kind("memory"), retrieval::SuggestionKind::update_memory_rule);
  for (auto w : {"skills", "model", "optimization", "custom", ""}) {
    EXPECT_FALSE(parse_suggestion_kind(w)) << w;
  }
}

TEST(LearningSuggestions, LoadFillsDefaultsAndSaveKeepsFieldOrder) {
  TempDir dir;
  core::HomeLayout home(dir.path());
  // The first entry has empty category and surface_mode strings plus an unknown key, and the
  // second leaves both fields out. Empty and missing are both filled in on load, and the unknown
  // key does not stop the load.
  write(suggestions_json_path(home),
        R"([{"id":"a","kind":"save_mcp_chain","category":"","title":"t","rationale":"r",)"
        R"("confidence_pct":89,"status":"pending","created_at":"c","surface_mode":"","x":1},)"
        R"({"id":"b","kind":"git_hygiene","title":"t","rationale":"r","confidence_pct":95,)"
        R"("status":"pending","created_at":"c"}])");
  auto list = load_suggestions(home);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].category, "mcp_chain");
  EXPECT_EQ(list[0].surface_mode, "confirm_card");
  EXPECT_EQ(list[1].category, "rule");
  EXPECT_EQ(list[1].surface_mode, "footer");
  EXPECT_TRUE(list[1].payload.is_null());
  // Payload keys are saved in sorted order, whatever order they are given in here.
  list[0].payload = Json{{"skill_name", "s"}, {"rule", "r"}};
  ASSERT_TRUE(save_suggestions(home, list));
  const auto text = read(suggestions_json_path(home));
  EXPECT_LT(text.find("\"rule\""), text.find("\"skill_name\""));
  EXPECT_LT(text.find("\"id\""), text.find("\"kind\""));
  // Unset optional fields are written as null, and the space after the colon shows the file is the
  // indented form, not the compact one.
  EXPECT_NE(text.find("\"snoozed_until\": null"), std::string::npos);
  // The stored decoder is stricter than parse_suggestion_kind: a kind in the wrong case is
  // refused. So are a confidence of 300 and a missing status, and the load then returns an empty
  // list.
  for (
      const std::string bad :
      {R"([{"id":"a","kind":"Create_Skill","title":"t","rationale":"r","confidence_pct":1,"status":"p","created_at":"c"}])",
       R"([{"id":"a","kind":"create_skill","title":"t","rationale":"r","confidence_pct":300,"status":"p","created_at":"c"}])",
       R"([{"id":"a","kind":"create_skill","title":"t","rationale":"r","confidence_pct":1,"created_at":"c"}])"}) {
    write(suggestions_json_path(home), bad);
    EXPECT_TRUE(load_suggestions(home).empty()) << bad;
  }
  EXPECT_EQ(lessons_and_suggestions_json({}, {}), R"({"lessons":[],"suggestions":[]})");
}

TEST(LearningSuggestions, StoredFormAndDecoderTexts) {
  retrieval::ImprovementSuggestion s;
  s.id = "a";
  s.kind = retrieval::SuggestionKind::git_hygiene;
  s.category = "optimization";
  s.title = "t";
  s.rationale = "r";
  s.payload = Json{{"z", 1}, {"b", Json::array({true})}};
  s.confidence_pct = 90;
  s.status = "pending";
  s.created_at = "c";
  s.surface_mode = "footer";
  s.snoozed_until = "later";
  s.tags = {"x"};
  const std::string stored =
      R"({"id":"a","kind":"git_hygiene","category":"optimization","title":"t","rationale":"r",)"
      R"("target_path":null,"payload":{"b":[true],"z":1},"confidence_pct":90,"status":"pending",)"
      R"("created_at":"c","surface_mode":"footer","last_surfaced_at":null,)"
      R"("snoozed_until":"later","project_scope":null,"tags":["x"]})";
  EXPECT_EQ(json::write_compact(suggestion_to_stored_json(s)), stored);
  // Parsing the stored text into Json sorts its keys, so this compares content with the other JSON
  // form and ignores the order of fields.
  EXPECT_EQ(improvement_suggestion_to_json(s).dump(), Json::parse(stored).dump());
  const auto back = suggestion_from_json(json::Value::parse(stored));
  ASSERT_TRUE(back);
  // Writing the decoded value again and comparing texts covers all the stored fields at once.
  EXPECT_EQ(json::write_compact(suggestion_to_stored_json(*back)), stored);

  // The positional form: ten to fifteen values, the missing ones take the stored defaults.
  auto short_form =
      suggestion_from_json(json::Value::parse(R"(["a","add_guardrail","g","t","r",null,null,)"
                                              R"(5,"pending","c"])"));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->surface_mode, "footer");
  EXPECT_TRUE(short_form->tags.empty());
  // Nine positional values are too few and sixteen too many. In the object form created_at is
  // required, while tags may be absent but must be a sequence when given.
  const std::pair<const char*, const char*> refused[] = {
      {R"(["a","add_guardrail","g","t","r",null,null,5,"pending"])",
       "invalid length, expected struct ImprovementSuggestion"},
      {R"(["a","add_guardrail","g","t","r",null,null,5,"p","c","f",null,null,null,[],1])",
       "invalid length, expected struct ImprovementSuggestion"},
      {"true", "invalid type: boolean `true`, expected struct ImprovementSuggestion"},
      {R"({"id":"a","kind":["x"],"title":"t","rationale":"r","confidence_pct":1,"status":"p",)"
       R"("created_at":"c"})",
       "invalid type: sequence, expected enum SuggestionKind"},
      {R"({"id":"a","kind":"skill","title":"t","rationale":"r","confidence_pct":1,"status":"p",)"
       R"("created_at":"c"})",
       "unknown variant `skill`, expected one of `create_skill`, `upgrade_skill`, "
       "`create_workflow`, `save_mcp_chain`, `update_memory_rule`, `update_global_rule`, "
       "`add_guardrail`, `model_optimization`, `git_hygiene`, `guardrail_check`"},
      {R"({"id":"a","kind":"git_hygiene","title":"t","rationale":"r","confidence_pct":-1,)"
       R"("status":"p","created_at":"c"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"id":"a","kind":"git_hygiene","title":"t","rationale":"r","confidence_pct":1,)"
       R"("status":"p"})",
       "missing field `created_at`"},
      {R"({"id":"a","kind":"git_hygiene","title":"t","rationale":"r","confidence_pct":1,)"
       R"("status":"p","created_at":"c","tags":"x"})",
       R"(invalid type: string "x", expected a sequence)"},
  };
  for (const auto& [text, error] : refused) {
    auto decoded = suggestion_from_json(json::Value::parse(text));
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), std::string("JSON serialization error: ") + error);
  }
}

TEST(LearningRuleNotes, CompilesNotes) {
  // The text is split at the semicolon, and each part goes to the DO or DO NOT side with its lead
  // words removed and its first letter capitalised. With no title given, the first part becomes
  // the title. With no reason given, the cause is a fixed prefix plus the whole input.
  auto r = compile_precision_rule("never push to main; make sure tests pass", std::nullopt);
  EXPECT_EQ(r.title, "Never push to main");
  EXPECT_EQ(r.do_rule, "DO Tests pass");
  EXPECT_EQ(r.do_not_rule, "DO NOT Push to main");
  EXPECT_EQ(r.root_cause, "User guardrail refinement: never push to main; make sure tests pass");
  EXPECT_EQ(r.prevention_rule, "DO Tests pass. DO NOT Push to main.");
  EXPECT_EQ(r.precise_summary,
            "Title: Never push to main\nDO Tests pass\nDO NOT Push to main\nCause: User guardrail "
            "refinement: never push to main; make sure tests pass");
  // A given title is used as it is. The words after "because" become the cause but also stay in
  // the rule.
  r = compile_precision_rule("do not deploy on friday because rollbacks are slow",
                             "Release checklist");
  EXPECT_EQ(r.title, "Release checklist");
  EXPECT_EQ(r.do_not_rule, "DO NOT Deploy on friday because rollbacks are slow");
  EXPECT_EQ(r.root_cause, "Rollbacks are slow");
  EXPECT_EQ(r.prevention_rule, "DO NOT Deploy on friday because rollbacks are slow.");
  EXPECT_EQ(compile_precision_rule("Never push to main", std::nullopt).do_not_rule,
            "DO NOT Never push to main");
  EXPECT_EQ(compile_precision_rule("tune the piano daily", std::nullopt).do_not_rule,
            "DO NOT Tune the piano daily");
  // Without a prohibition, do_not_rule gets a fixed sentence. The prevention rule leaves that
  // filler out and holds only the DO part.
  r = compile_precision_rule("rebuild the index", std::nullopt);
  EXPECT_EQ(r.do_not_rule,
            "DO NOT leave unstyled native controls or untested UI regressions in dark/light "
            "themes.");
  EXPECT_EQ(r.prevention_rule, "DO Rebuild the index.");
  // The list dash and "avoid" are stripped from the rule, but the title keeps the text as typed.
  r = compile_precision_rule("- avoid force push", std::nullopt);
  EXPECT_EQ(r.do_not_rule, "DO NOT Force push");
  EXPECT_EQ(r.title, "- avoid force push");
  // Input with nothing but punctuation leaves no words for a title, so a fixed one is used.
  r = compile_precision_rule("..", std::nullopt);
  EXPECT_EQ(r.title, "Precision Rule");
  // Long titles are cut to 73 characters plus three dots.
  EXPECT_EQ(compile_precision_rule(std::string(100, 'a'), std::nullopt).title,
            "A" + std::string(72, 'a') + "...");
  std::unordered_set<std::string> keys;
  // Adds lowercased words to the caller's set. "the" and "Use" are dropped, whereas
  // extract_mistake_keywords keeps "the".
  extract_suggestion_keywords("Deploy the API gateway Use blue green rollout", keys);
  EXPECT_EQ(keys, (std::unordered_set<std::string>{"api", "blue", "deploy", "gateway", "green",
                                                   "rollout"}));
}

TEST(LearningRouting, PolicyFromLessons) {
  // With no lessons, each rule list falls back to its single default, so a policy is never without
  // rules.
  auto p = routing_policy_from({}, "fix the parser", {});
  EXPECT_EQ(p.do_rules, std::vector<std::string>{std::string(retrieval::kDefaultDoRule)});
  EXPECT_EQ(p.do_not_rules, std::vector<std::string>{std::string(retrieval::kDefaultDoNotRule)});
  ASSERT_EQ(p.tool_routing_rules.size(), 1u);
  EXPECT_TRUE(p.tool_routing_rules[0].starts_with("DO pick the specialized MCP"));
  // Lessons b and c differ only in case and collapse into one rule with the first spelling. Once a
  // lesson fills a list, that list's default is gone.
  p = routing_policy_from(
      {lesson("a", "Never force-push main", 3, 1, {}), lesson("b", "Don't guess paths", 4, 1, {}),
       lesson("c", "don't GUESS paths", 4, 1, {}), lesson("d", "Things to avoid", 2, 1, {})},
      "Start the server", {"Stitch"});
  EXPECT_EQ(p.do_not_rules, std::vector<std::string>{"DO NOT: Never force-push main"});
  EXPECT_EQ(p.do_rules, (std::vector<std::string>{"DO: Don't guess paths", "DO: Things to avoid"}));
  EXPECT_EQ(p.tool_routing_rules.size(), 2u);  // Stitch pin and 'art' in 'start'
  // A matching keyword outranks severity.
  p = routing_policy_from(
      {lesson("a", "Rule five", 5, 1, {}), lesson("b", "Rule cache", 3, 1, {"cache"})},
      "The CACHE is cold", {});
  EXPECT_EQ(p.do_rules.front(), "DO: Rule cache");
}

TEST(LearningSurfacing, RulesBlockText) {
  const std::string start(kRulesStartMarker), end(kRulesEndMarker);
  // Empty text gets the bare marker block, while text already in the file is followed by a heading
  // first.
  auto t = rules_block_text("", "Rule A");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, start + "\nRule A\n" + end + "\n");
  // No value means there is nothing to change: the rule is already in the block. A new rule goes
  // in just before the end marker, after the older ones.
  EXPECT_FALSE(rules_block_text(*t, "Rule A"));
  EXPECT_EQ(*rules_block_text(*t, "Rule B"), start + "\nRule A\nRule B\n" + end + "\n");
  // Trailing blank lines are reduced to one before the heading.
  EXPECT_EQ(*rules_block_text("Intro\n\n\n", "R"),
            "Intro\n\n## Zorv Saved Rules & Guardrails\n" + start + "\nR\n" + end + "\n");
  // A start marker without its end marker does not count as a block. The text is kept and a
  // complete block is added after it.
  EXPECT_EQ(*rules_block_text(start, "Zz"),
            start + "\n\n## Zorv Saved Rules & Guardrails\n" + start + "\nZz\n" + end + "\n");
  EXPECT_FALSE(rules_block_text("anything", ""));
}

TEST(LearningSurfacing, UnreadableRulesFileIsNotReplaced) {
  TempDir dir;
  const auto file = dir.path() / "AGENTS.md";
  // The last two bytes are not valid UTF-8. The write must fail and leave the user's own text byte
  // for byte as it was.
  write(file, "mine \xFF\xFE");
  auto w = write_suggested_rules_block(file, "Rule");
  ASSERT_FALSE(w);
  EXPECT_EQ(read(file), "mine \xFF\xFE");
}

// Builds a pending suggestion with no surfacing time, snooze, target or scope, so a test switches
// on just the condition it checks.
retrieval::ImprovementSuggestion suggestion(std::string id, std::string title,
                                            std::uint8_t confidence) {
  retrieval::ImprovementSuggestion s;
  s.id = std::move(id);
  s.kind = retrieval::SuggestionKind::create_workflow;
  s.category = "workflow";
  s.title = std::move(title);
  s.rationale = "why";
  s.confidence_pct = confidence;
  s.status = "pending";
  s.created_at = "2024-01-01T00:00:00Z";
  s.surface_mode = "confirm_card";
  return s;
}

TEST(LearningSurfacing, SurfaceableAndFooter) {
  const std::int64_t now = 1'700'000'000;
  // Turns seconds into the RFC 3339 text that the suggestion's time fields hold.
  auto at = [](std::int64_t secs) {
    return util::format_rfc3339(util::SysTime(std::chrono::seconds(secs)));
  };
  // The confidence limit is 75 and includes 75 itself.
  auto s = suggestion("a", "t", 74);
  EXPECT_FALSE(is_surfaceable(s, now));
  s.confidence_pct = 75;
  EXPECT_TRUE(is_surfaceable(s, now));
  // A shown suggestion rests for a day: 86,399 seconds is one too few, and 86,400 is enough.
  s.last_surfaced_at = at(now - 86399);
  EXPECT_FALSE(is_surfaceable(s, now));
  s.last_surfaced_at = at(now - 86400);
  EXPECT_TRUE(is_surfaceable(s, now));
  s.status = "snoozed";
  // A snooze holds while its end lies ahead, here by one second. A time that cannot be parsed
  // counts as over, so a damaged value cannot hide a suggestion for good.
  s.snoozed_until = at(now + 1);
  EXPECT_FALSE(is_surfaceable(s, now));
  s.snoozed_until = "later";
  EXPECT_TRUE(is_surfaceable(s, now));
  // Confidence and times still pass at this point, so the status alone blocks it.
  s.status = "applied";
  EXPECT_FALSE(is_surfaceable(s, now));

  EXPECT_EQ(render_suggestion_footer({}), "");
  auto b = suggestion("b", "T2", 80);
  // A surface mode that is not recognised is labelled as footer, and a suggestion without a target
  // shows the default home.
  b.surface_mode = "other";
  b.target_path = "/x";
  // Three suggestions go in, but the footer lists only the first two.
  const auto footer =
      render_suggestion_footer({suggestion("a", "T1", 90), b, suggestion("c", "T3", 90)});
  EXPECT_EQ(footer,
            "> 💡 **Zorv Auto-Suggest**\n"
            "> - **[workflow | 90% | 1-click confirm]** `T1` — why (Target: `~/.zorv/` | ID: `a`)\n"
            "> - **[workflow | 80% | footer]** `T2` — why (Target: `/x` | ID: `b`)\n"
            "> *Reply `save <id>`, `snooze <id>` (7d), or `dismiss <id>`.*");
}

TEST(LearningSurfacing, QueryMatchingAndMarking) {
  TempDir dir;
  core::HomeLayout home(dir.path());
  auto a = suggestion("a", "Deployment checklist", 80);
  auto b = suggestion("b", "Deploy api gateway", 95);
  auto c = suggestion("c", "Unrelated", 99);
  // The scope matches the last part of the project path without regard to case.
  c.project_scope = "MyProj";
  // Its title matches "deploy", but 60 is below the confidence limit, so d stays out of the
  // results.
  auto d = suggestion("d", "Deploy low", 60);
  ASSERT_TRUE(save_suggestions(home, {a, b, c, d}));
  const std::optional<fs::path> root = fs::path("/work/myproj");
  // Neither call returns anything, so neither may mark anything although marking is on. The
  // queries below rely on a and b still being due.
  EXPECT_TRUE(relevant_suggestions_for_query(home, root, "the use of that", 2, true).empty());
  EXPECT_TRUE(relevant_suggestions_for_query(home, root, "deploy", 0, true).empty());
  auto got = relevant_suggestions_for_query(home, root, "deploy api", 5, false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "b");  // two hits
  EXPECT_EQ(got[1].id, "a");
  // None of these words occurs in the title of c, yet c is returned, the one suggestion scoped to
  // this project.
  got = relevant_suggestions_for_query(home, root, "show lessons", 2, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "c");
  // With marking off, a query must leave the store file unchanged to the byte.
  const auto before = read(suggestions_json_path(home));
  EXPECT_EQ(relevant_suggestions_for_query(home, root, "deploy", 2, false).size(), 2u);
  EXPECT_EQ(read(suggestions_json_path(home)), before);
  // Marking stamps the results with one shared time and saves it. The same query right afterwards
  // finds nothing, because both are now inside their one-day rest.
  got = relevant_suggestions_for_query(home, root, "deploy", 2, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].last_surfaced_at);
  EXPECT_EQ(got[0].last_surfaced_at, got[1].last_surfaced_at);
  EXPECT_TRUE(relevant_suggestions_for_query(home, root, "deploy", 2, true).empty());
}

TEST(LearningSurfacing, TargetsOutsideTheDefaultHome) {
  TempDir user;
  // HOME has to be set before the checks below, because the default home is worked out from it.
  ScopedEnv env("HOME", user.path().c_str());
  core::HomeLayout home(user.path() / "custom");
  EXPECT_FALSE(uses_default_home(home));
  // A custom home keeps global rules and skills inside itself and has no Gemini skills folder, so
  // nothing is aimed at the user's shared files.
  EXPECT_EQ(global_rules_file(home), home.root() / "AGENTS.md");
  EXPECT_FALSE(gemini_skills_dir(home));
  EXPECT_EQ(
      suggestion_target_path(home, retrieval::SuggestionKind::create_skill, "x", std::nullopt),
      path_text(home.skills_dir() / "x" / "SKILL.md"));
  const auto project = user.path() / "proj";
  fs::create_directories(project / ".agents" / "AGENTS.md");  // a folder does not count
  // With no usable rules file in the project, a memory rule goes to decisions.md in the home.
  EXPECT_EQ(
      suggestion_target_path(home, retrieval::SuggestionKind::update_memory_rule, "x", project),
      path_text(home.memory_dir() / "decisions.md"));
  // Some kinds, such as git_hygiene here, have no file to write to, so no path is returned.
  EXPECT_FALSE(
      suggestion_target_path(home, retrieval::SuggestionKind::git_hygiene, "x", std::nullopt));
  // The .zorv folder under HOME is the default home, and there the global rules file is the shared
  // Gemini one.
  core::HomeLayout def(user.path() / ".zorv");
  EXPECT_TRUE(uses_default_home(def));
  EXPECT_EQ(global_rules_file(def), user.path() / ".gemini" / "GEMINI.md");
}

}  // namespace
}  // namespace zorv::learning
