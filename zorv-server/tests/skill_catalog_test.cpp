/*
 * Tests the skill catalog, first through its own functions and then through MCP requests to a
 * running service. Both halves build the same folder tree with make_fixture, so the names, sizes
 * and digests expected later follow from the bytes written there. The catalog tests load a
 * snapshot, change files on disk and check what reads and refreshes then return. Table-driven
 * tests in between cover front matter, record validation and the written JSON. The request tests
 * also read the telemetry file, because some requests must add a line to it and others must not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "mcp/skill_catalog.hpp"
#include "mcp_test_support.hpp"
#include "util/sha256.hpp"

namespace zorv::mcp {

using namespace skills_engine;
namespace {

namespace fs = std::filesystem;
using zorv::testing::Client;
using zorv::testing::TempDir;

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next step scans them. Binary mode keeps line ends as given, which the size and digest checks
// depend on.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Name and description go in unquoted, so a text with YAML syntax in it, such as a colon followed
// by a space, has to be written out by hand as the zeta skill is.
std::string skill_md(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n# Body\n";
}

const std::string kPdfSkill = skill_md("pdf-tools", "Fill and merge PDF forms");
// The explicit length of 10 is needed because the text holds a NUL byte, at which a plain C string
// would end. The last byte, 0xFF, can't occur in UTF-8, so the content can't be sent as text.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);

// Two good skills with sub-files, and every kind of folder the catalog must leave out.
void make_fixture(const fs::path& skills, const fs::path& outside) {
  write(skills / "pdf-tools/SKILL.md", kPdfSkill);
  write(skills / "pdf-tools/refs/guide.md", "# Guide\n");
  write(skills / "pdf-tools/logo.png", kPng);
  write(skills / "pdf-tools/.snapshots/v0-initial.md", "old");
  // Covers single quotes, a key the catalog has no field for, and a double-quoted value in which
  // both the colon and the # belong to the text. These 76 bytes are the size expected in the
  // directory listing of zeta.
  write(skills / "zeta/SKILL.md",
        "---\nname: 'zeta'\nversion: 2\ndescription: \"Zeta: quoted # not a comment\"\n---\n");
  write(skills / "zeta/scripts/run.sh", "echo hi\n");
  // The front matter has an opening --- but no closing one, so the folder is left out although
  // name and description are both there.
  write(skills / "broken/SKILL.md", "---\nname: broken\ndescription: never closed\n");
  write(skills / "Upper/SKILL.md", skill_md("Upper", "upper-case name"));
  // The front matter is valid in itself; the folder is refused because its name and the declared
  // name differ.
  write(skills / "mismatch/SKILL.md", skill_md("other-name", "folder differs"));
  write(skills / "SKILL.md", skill_md("root", "lies in the catalog folder"));
  write(outside / "escape/SKILL.md", skill_md("escape", "outside the catalog"));
  write(outside / "secret.txt", "secret");
  // The target is a valid skill whose name fits the folder, so the link out of the catalog is the
  // one reason to refuse it.
  fs::create_directory_symlink(outside / "escape", skills / "escape");
  // This link sits inside an accepted skill: the file has to be dropped while the skill around it
  // stays listed.
  fs::create_symlink(outside / "secret.txt", skills / "pdf-tools/secret.txt");
}

std::vector<std::string> uris(const std::vector<SkillResource>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(r.uri);
  return out;
}

class SkillCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_fixture(skills_, outside_);
    auto loaded = load_skill_catalog(skills_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // catalog_ without checking it.
    ASSERT_TRUE(loaded) << loaded.error().message();
    catalog_ = *loaded;
  }
  // Must stay declared before the two paths, since members are initialised in order of declaration
  // and both initialisers call dir_.path().
  TempDir dir_;
  fs::path skills_ = dir_.path() / "skills";
  fs::path outside_ = dir_.path() / "outside";
  std::shared_ptr<SkillCatalog> catalog_;
};

TEST_F(SkillCatalogTest, ListsOnlyAcceptedSkillsWithTheirFiles) {
  const auto skills = list_catalog_skills(*catalog_);
  ASSERT_EQ(skills.size(), 2u);
  const CatalogSkill& pdf = skills[0];
  EXPECT_EQ(pdf.uri, "skill://pdf-tools/SKILL.md");
  EXPECT_EQ(pdf.name, "pdf-tools");
  EXPECT_EQ(pdf.description, "Fill and merge PDF forms");
  // SKILL.md first; hidden entries and the link leaving the folder are not listed.
  EXPECT_EQ(uris(*pdf.resources),
            (std::vector<std::string>{"skill://pdf-tools/SKILL.md", "skill://pdf-tools/logo.png",
                                      "skill://pdf-tools/refs/guide.md"}));
  const SkillResource& md = pdf.resources->at(0);
  // The digest covers the whole file, front matter included, as lower-case hex after the sha256:
  // prefix.
  EXPECT_EQ(md.digest, "sha256:" + util::sha256_hex(kPdfSkill));
  EXPECT_EQ(md.size, kPdfSkill.size());
  EXPECT_EQ(md.mime_type, "text/markdown");
  EXPECT_EQ(md.name, "pdf-tools/SKILL.md");
  EXPECT_EQ(pdf.resources->at(1).mime_type, "image/png");
  EXPECT_EQ(skills[1].name, "zeta");
  EXPECT_EQ(skills[1].description, "Zeta: quoted # not a comment");
  // What the loader produces must also pass the validator, so the two can't drift apart in their
  // rules for names, uris and digests.
  for (const auto& s : skills) EXPECT_TRUE(validate_catalog_skill(s)) << s.uri;
  // The flat list is the file lists of the skills joined in skill order, with each SKILL.md ahead
  // of its siblings.
  EXPECT_EQ(uris(list_catalog_resources(*catalog_)),
            (std::vector<std::string>{"skill://pdf-tools/SKILL.md", "skill://pdf-tools/logo.png",
                                      "skill://pdf-tools/refs/guide.md", "skill://zeta/SKILL.md",
                                      "skill://zeta/scripts/run.sh"}));
}

TEST_F(SkillCatalogTest, ReadsOnlyFilesOfTheSnapshotAndNeverALinkSwappedInLater) {
  const Json text = *read_catalog_resource(*catalog_, "skill://pdf-tools/refs/guide.md");
  EXPECT_EQ(text, Json::parse(R"({"contents":[{"mimeType":"text/markdown","text":"# Guide\n",
                                  "uri":"skill://pdf-tools/refs/guide.md"}]})"));
  const Json blob = *read_catalog_resource(*catalog_, "skill://pdf-tools/logo.png");
  // Base64 of the 10 fixture bytes: three full groups of three give 12 characters, and the byte
  // left over gives two more and the == padding.
  EXPECT_EQ(blob["contents"][0]["blob"], "iVBORw0KGgoA/w==");
  EXPECT_FALSE(blob["contents"][0].contains("text"));
  // Two of these, the ones with %2e%2e and refs/.., would lead to a listed file if the path were
  // decoded and normalised. They must still fail: a uri is matched as it stands and not resolved
  // first.
  for (const char* uri :
       {"skill://pdf-tools/secret.txt", "skill://escape/SKILL.md", "skill://../outside/secret.txt",
        "skill://pdf-tools/%2e%2e/zeta/SKILL.md", "skill://pdf-tools/refs/../SKILL.md",
        "skill://broken/SKILL.md", "skill://pdf-tools/.snapshots/v0-initial.md",
        "skill://pdf-tools", "file:///etc/passwd"}) {
    EXPECT_FALSE(read_catalog_resource(*catalog_, uri)) << uri;
  }
  // Swapped after the scan, without a rescan: a final link and a linked parent folder.
  fs::remove(skills_ / "pdf-tools/refs/guide.md");
  fs::create_symlink(outside_ / "secret.txt", skills_ / "pdf-tools/refs/guide.md");
  EXPECT_FALSE(read_catalog_resource(*catalog_, "skill://pdf-tools/refs/guide.md"));
  // Moving the real folder away frees its name for the link. The outside folder holds a run.sh
  // too, so the path would open if just the last component were checked for being a link.
  fs::rename(skills_ / "zeta/scripts", dir_.path() / "moved");
  write(outside_ / "scripts/run.sh", "echo outside\n");
  fs::create_directory_symlink(outside_ / "scripts", skills_ / "zeta/scripts");
  EXPECT_FALSE(read_catalog_resource(*catalog_, "skill://zeta/scripts/run.sh"));
}

TEST_F(SkillCatalogTest, LinksThatStayInsideTheFolderAreFollowed) {
  // The target lies in another skill, so the boundary that counts is the catalog folder and not
  // the folder of the single skill.
  fs::create_symlink(skills_ / "zeta/scripts/run.sh", skills_ / "pdf-tools/run-link.sh");
  // Makes a cycle: a walk that followed it would meet refs/loop/refs/loop and so on without end.
  fs::create_directory_symlink(skills_ / "pdf-tools", skills_ / "pdf-tools/refs/loop");
  ASSERT_TRUE(refresh_skill_catalog(*catalog_));
  const auto read = read_catalog_resource(*catalog_, "skill://pdf-tools/run-link.sh");
  ASSERT_TRUE(read);
  // The content comes from the target in zeta, while the uri asked for is that of the link.
  EXPECT_EQ((*read)["contents"][0]["text"], "echo hi\n");
  // A link back to the skill's own folder is not walked again.
  EXPECT_EQ(list_catalog_skills(*catalog_)[0].resources->size(), 4u);
}

TEST_F(SkillCatalogTest, DirectoryListings) {
  // The trailing slash is accepted and comes back in the answer's uri, while the uris of the
  // entries are built without a doubled slash.
  const auto root = read_catalog_directory(*catalog_, "skill://pdf-tools/");
  ASSERT_TRUE(root);
  // Entry order matters in this comparison: folders come first, then files with SKILL.md in front.
  // The size of 69 is the length of kPdfSkill, and neither .snapshots nor the secret.txt link
  // shows up.
  EXPECT_EQ(*root, Json::parse(R"({"uri":"skill://pdf-tools/","entries":[
      {"name":"refs","type":"directory","uri":"skill://pdf-tools/refs"},
      {"mimeType":"text/markdown","name":"SKILL.md","size":69,"type":"file","uri":"skill://pdf-tools/SKILL.md"},
      {"mimeType":"image/png","name":"logo.png","size":10,"type":"file","uri":"skill://pdf-tools/logo.png"}]})"));
  const auto refs = read_catalog_directory(*catalog_, "skill://pdf-tools/refs");
  ASSERT_TRUE(refs);
  EXPECT_EQ((*refs)["entries"].size(), 1u);
  // A file, a bare scheme, a rejected skill, a hidden folder and a path with dots all get the same
  // answer, so the error doesn't tell why a folder is not listed.
  for (const char* uri : {"skill://pdf-tools/SKILL.md", "skill://", "skill://broken",
                          "skill://pdf-tools/.snapshots", "skill://pdf-tools/refs/..", ""}) {
    const auto missing = read_catalog_directory(*catalog_, uri);
    ASSERT_FALSE(missing) << uri;
    EXPECT_EQ(missing.error(), (RpcError{-32602, std::string("not a directory: ") + uri, {}}));
  }
}

TEST_F(SkillCatalogTest, RefreshPicksUpChangesAndKeepsTheSnapshotOnError) {
  // Nothing has changed since SetUp, so the refresh reports false. The add, the edit and the
  // removal below must each report true.
  EXPECT_EQ(refresh_skill_catalog(*catalog_), false);
  write(skills_ / "new-skill/SKILL.md", skill_md("new-skill", "added"));
  EXPECT_EQ(refresh_skill_catalog(*catalog_), true);
  EXPECT_TRUE(get_catalog_skill(*catalog_, "skill://new-skill/SKILL.md"));
  write(skills_ / "zeta/SKILL.md", skill_md("zeta", "edited"));
  EXPECT_EQ(refresh_skill_catalog(*catalog_), true);
  EXPECT_EQ(get_catalog_skill(*catalog_, "skill://zeta/SKILL.md")->description, "edited");
  fs::remove_all(skills_ / "pdf-tools");
  EXPECT_EQ(refresh_skill_catalog(*catalog_), true);
  EXPECT_EQ(get_catalog_skill(*catalog_, "skill://pdf-tools/SKILL.md").error(),
            (RpcError{-32602, "unknown skill skill://pdf-tools/SKILL.md", {}}));
  // A snapshot taken before a reload stays whole.
  const auto before = catalog_->snapshot();
  // Renaming the catalog folder itself makes the rescan fail, unlike a folder that exists and is
  // empty, which loads as a catalog without skills.
  fs::rename(skills_, dir_.path() / "gone");
  EXPECT_FALSE(refresh_skill_catalog(*catalog_));
  EXPECT_EQ(*catalog_->snapshot(), *before);
  // The two left are new-skill and zeta, as pdf-tools was removed above.
  EXPECT_EQ(list_catalog_skills(*catalog_).size(), 2u);
}

TEST_F(SkillCatalogTest, RefreshSeesAnEditThatKeepsTheSize) {
  const fs::path guide = skills_ / "pdf-tools/refs/guide.md";
  const auto written = fs::last_write_time(guide);
  // Searches the current list on every call, so a call after a refresh sees the new digest and not
  // a remembered one.
  const auto digest_of_guide = [this] {
    for (const auto& r : list_catalog_resources(*catalog_)) {
      if (r.name == "pdf-tools/refs/guide.md") return r.digest;
    }
    return std::string();
  };
  const std::string before = digest_of_guide();
  write(guide, "# Gyde\n");
  // Sets the time a full second past the old one, so the two timestamps differ even where the file
  // system clock is coarse or the test runs within one tick.
  fs::last_write_time(guide, written + std::chrono::seconds(1));
  EXPECT_EQ(refresh_skill_catalog(*catalog_), true);
  EXPECT_EQ(digest_of_guide(), "sha256:" + util::sha256_hex("# Gyde\n"));
  EXPECT_NE(digest_of_guide(), before);
  // The refresh before must have stored the new state of the file, or the same edit would be
  // reported a second time.
  EXPECT_EQ(refresh_skill_catalog(*catalog_), false);
}

TEST(SkillCatalogLoad, AFolderThatCannotBeReadFailsWithItsPath) {
  TempDir dir;
  const auto missing = load_skill_catalog(dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  // The message has to carry both the path and the system's reason, so that a wrong setting can be
  // found from the text alone.
  EXPECT_NE(missing.error().text().find((dir.path() / "nowhere").string()), std::string::npos);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
  fs::create_directories(dir.path() / "empty");
  // The first star unwraps the load result and the second the shared pointer. The temporary lives
  // until the end of the full expression, so the catalog is still there while its skills are
  // listed.
  EXPECT_TRUE(list_catalog_skills(**load_skill_catalog(dir.path() / "empty")).empty());
}

// Which SKILL.md texts (in a folder named `folder`) the catalog accepts, and what it reads.
TEST(SkillCatalogFrontMatter, AcceptedAndRejectedTexts) {
  struct Case {
    std::string folder;
    std::string text;
    std::string description;  // empty: rejected
  };
  // Some rows need a closer look. In block, >- joins the lines with a space and drops the final
  // newline, giving "folded lines". In wide, the name starts with U+FF57, which NFKC turns into a
  // plain w, so it matches the folder. In latin1, a lone 0xE9 is not valid UTF-8. The names of 64
  // and 65 letters mark the length limit on both sides.
  const std::vector<Case> cases = {
      {"plain", "---\nname: plain\ndescription: A plain one\n---\n", "A plain one"},
      {"crlf", "---\r\nname: crlf\r\ndescription: Windows lines\r\n---\r\n", "Windows lines"},
      {"quoted", "---\nname: \"quoted\"\ndescription: 'It''s here'\n---\n", "It's here"},
      {"block", "---\nname: block\ndescription: >-\n  folded\n  lines\nmeta:\n  x: 1\n---\n",
       "folded lines"},
      {"comment", "---\n# note\nname: comment # trailing\ndescription: d\n---\n", "d"},
      {"caf\xC3\xA9", "---\nname: caf\xC3\xA9\ndescription: unicode letters\n---\n",
       "unicode letters"},
      {"wide", "---\nname: \xEF\xBD\x97ide\ndescription: NFKC folds it\n---\n", "NFKC folds it"},
      {"no-open", "name: no-open\ndescription: d\n---\n", ""},
      {"no-desc", "---\nname: no-desc\n---\n", ""},
      {"no-name", "---\ndescription: d\n---\n", ""},
      {"open-quote", "---\nname: open-quote\ndescription: \"never closed\n---\n", ""},
      {"a--b", "---\nname: a--b\ndescription: d\n---\n", ""},
      {"-lead", "---\nname: -lead\ndescription: d\n---\n", ""},
      {"under_score", "---\nname: under_score\ndescription: d\n---\n", ""},
      {std::string(65, 'a'), "---\nname: " + std::string(65, 'a') + "\ndescription: d\n---\n", ""},
      {std::string(64, 'a'), "---\nname: " + std::string(64, 'a') + "\ndescription: d\n---\n", "d"},
      {"latin1", "---\nname: latin1\ndescription: caf\xE9\n---\n", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the catalog down to one candidate, so the count is 0 or 1
    // and a row can't be affected by the one before.
    TempDir dir;
    write(dir.path() / c.folder / "SKILL.md", c.text);
    const auto skills = list_catalog_skills(**load_skill_catalog(dir.path()));
    if (c.description.empty()) {
      EXPECT_TRUE(skills.empty()) << c.folder;
      continue;
    }
    ASSERT_EQ(skills.size(), 1u) << c.folder;
    EXPECT_EQ(skills[0].description, c.description) << c.folder;
    EXPECT_EQ(skills[0].uri, "skill://" + encode_skill_uri_path(c.folder) + "/SKILL.md");
    EXPECT_TRUE(validate_catalog_skill(skills[0])) << c.folder;
  }
  // Slashes and the characters - _ . ~ stay, a space becomes %20, the percent sign itself %25, and
  // each byte of a non-ASCII letter its own upper-case escape.
  EXPECT_EQ(encode_skill_uri_path("caf\xC3\xA9/a b%/x-y_z.~"), "caf%C3%A9/a%20b%25/x-y_z.~");
}

TEST(SkillCatalogValidity, ChecksOfAListedSkill) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // Builds a file record that is valid apart from what the caller passes, so each row below
  // differs from a good skill in one respect. The digest is replaced when a row is about digests.
  const auto res = [&](std::string uri, std::string d = "") {
    return SkillResource{std::move(uri), "n", d.empty() ? digest : d, 1, "text/plain", {}};
  };
  const auto skill = [&](std::string uri, std::string name, std::vector<SkillResource> r) {
    return CatalogSkill{std::move(uri), std::move(name), "d", std::move(r)};
  };
  const std::string md = "skill://ab/SKILL.md";
  struct Case {
    CatalogSkill skill;
    bool valid;
  };
  // A skill may leave out its file list altogether, but a list that is there must contain the
  // skill's own SKILL.md, hold no uri twice and stay below the skill's folder. Dot segments are
  // refused in plain and in escaped form. A digest needs the sha256: prefix and 64 lower-case hex
  // digits.
  const std::vector<Case> cases = {
      {skill(md, "ab", {res(md), res("skill://ab/x/y.md")}), true},
      {CatalogSkill{md, "ab", "d", std::nullopt}, true},
      {skill("skill://ab/README.md", "ab", {res("skill://ab/README.md")}), false},
      {skill("skill://ab/skill.md", "ab", {res("skill://ab/skill.md")}), false},
      {skill(md, "cd", {res(md)}), false},
      {skill("skill://AB/SKILL.md", "AB", {res("skill://AB/SKILL.md")}), false},
      {skill("skill://a/b/SKILL.md", "b", {res("skill://a/b/SKILL.md")}), false},
      {skill(md, "ab", {res("skill://ab/other.md")}), false},
      {skill(md, "ab", {res(md), res(md)}), false},
      {skill(md, "ab", {res(md), res("skill://cd/x.md")}), false},
      {skill(md, "ab", {res(md), res("skill://ab/../cd/x.md")}), false},
      {skill(md, "ab", {res(md), res("skill://ab/%2E%2E/cd/x.md")}), false},
      {skill(md, "ab", {res(md), res("skill://ab//x.md")}), false},
      {skill(md, "ab", {res(md, "sha256:ABC")}), false},
      {skill(md, "ab", {res(md, "sha256:" + std::string(64, 'A'))}), false},
      {skill(md, "ab", {res(md, "md5:" + std::string(64, 'a'))}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is printed because the rows carry no label of their own.
    EXPECT_EQ(validate_catalog_skill(cases[i].skill).has_value(), cases[i].valid) << "case " << i;
  }
}

TEST(SkillRecord, WrittenBytes) {
  // The last field is a local path; none of the expected texts contains it, so it can't reach a
  // client.
  const SkillResource md{"skill://ab/SKILL.md", "ab/SKILL.md", "sha256:00", 12,
                         "text/markdown",       "/never/sent"};
  struct Case {
    CatalogSkill skill;
    const char* bytes;
  };
  // Absent and empty file lists are written differently: nullopt leaves the key out, an empty
  // vector gives "resources":[]. An empty description is still written.
  const Case cases[] = {
      {CatalogSkill{"skill://ab/SKILL.md", "ab", "d", std::nullopt},
       R"({"description":"d","name":"ab","uri":"skill://ab/SKILL.md"})"},
      {CatalogSkill{"skill://ab/SKILL.md", "ab", "", std::vector<SkillResource>{}},
       R"({"description":"","name":"ab","resources":[],"uri":"skill://ab/SKILL.md"})"},
      {CatalogSkill{"skill://ab/SKILL.md", "ab", "d", std::vector<SkillResource>{md}},
       R"({"description":"d","name":"ab","resources":[{"digest":"sha256:00",)"
       R"("mimeType":"text/markdown","name":"ab/SKILL.md","size":12,)"
       R"("uri":"skill://ab/SKILL.md"}],"uri":"skill://ab/SKILL.md"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(skill_to_json(c.skill).dump(), c.bytes);
}

// ---- through the MCP handler ----------------------------------------------------------------

class SkillRequestsTest : public zorv::testing::RoutedServiceTest {
 protected:
  void SetUp() override {
    // The skill folders are written before the base SetUp runs, so they are in place for whatever
    // it sets up from home_.
    make_fixture(home_ / "skills", dir_.path() / "outside");
    RoutedServiceTest::SetUp();
  }
  // If the file doesn't exist the stream fails to open, the loop doesn't run and the result is
  // empty. That is why the tests can check for "no telemetry" without first checking for the file.
  std::vector<Json> telemetry() const {
    std::vector<Json> out;
    std::ifstream in(home_ / "telemetry.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

TEST_F(SkillRequestsTest, CapabilitiesAnnounceTheSkillsExtension) {
  Client c(service_);
  EXPECT_EQ(c.initialize()["result"]["capabilities"].dump(),
            R"({"extensions":{"io.modelcontextprotocol/skills":{"directoryRead":true}},)"
            R"("resources":{},"tools":{}})");
}

TEST_F(SkillRequestsTest, ResourcesListTheSkillFilesThenTheDashboard) {
  auto c = connected();
  // Written after the client has connected and with no refresh call here, so the list request
  // itself has to pick up the change.
  write(home_ / "skills/added/SKILL.md", skill_md("added", "after start"));
  const Json list = c.call("resources/list")["result"]["resources"];
  std::vector<std::string> seen;
  for (const auto& r : list) seen.push_back(r["uri"]);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"skill://added/SKILL.md", "skill://pdf-tools/SKILL.md",
                                      "skill://pdf-tools/logo.png",
                                      "skill://pdf-tools/refs/guide.md", "skill://zeta/SKILL.md",
                                      "skill://zeta/scripts/run.sh", "ui://zorv/dashboard.html"}));
  // The digest is under the plain key "digest" here, and the name is the path of the file. The
  // stateless request further down expects another key and the manifest's name for the same file.
  EXPECT_EQ(list[1], (Json{{"_meta", {{"digest", "sha256:" + util::sha256_hex(kPdfSkill)}}},
                           {"mimeType", "text/markdown"},
                           {"name", "pdf-tools/SKILL.md"},
                           {"size", kPdfSkill.size()},
                           {"uri", "skill://pdf-tools/SKILL.md"}}));

  const Json read = c.call("resources/read", Json{{"uri", "skill://zeta/scripts/run.sh"}});
  EXPECT_EQ(read["result"]["contents"][0]["text"], "echo hi\n");
  for (const char* uri : {"skill://../etc/passwd", "skill://a/%2e%2e/x", "skill://nope/SKILL.md",
                          "skill://pdf-tools/secret.txt"}) {
    const Json missing = c.call("resources/read", Json{{"uri", uri}});
    // The message is the bare uri, and the code differs from the -32602 that skills/get and
    // directory reads use for something unknown.
    EXPECT_EQ(missing["error"], (Json{{"code", -32002}, {"message", uri}})) << uri;
  }
  EXPECT_TRUE(telemetry().empty());
}

// Under the stateless revision the skills extension publishes each SKILL.md under its
// manifest's name and description, and every digest under the extension's own key.
TEST_F(SkillRequestsTest, PublishedResourcesNameManifestsAndNamespaceTheirDigests) {
  // The protocol version is given here and again in the HTTP header below, and the request is sent
  // directly, without an initialize call before it.
  const Json params{{"_meta",
                     {{"io.modelcontextprotocol/clientCapabilities", Json::object()},
                      {"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
  const auto ex = zorv::testing::send(
      *service_, "POST",
      {{"Content-Type", "application/json"},
       {"Accept", "application/json, text/event-stream"},
       {"MCP-Protocol-Version", "2026-07-28"},
       {"Mcp-Method", "resources/list"}},
      Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "resources/list"}, {"params", params}}.dump());
  const Json list = ex.json()["result"]["resources"];
  ASSERT_EQ(list.size(), 6u) << ex.response.body;
  EXPECT_EQ(
      list[0],
      (Json{{"_meta",
             {{"io.modelcontextprotocol.skills/digest", "sha256:" + util::sha256_hex(kPdfSkill)}}},
            {"description", "Fill and merge PDF forms"},
            {"mimeType", "text/markdown"},
            {"name", "pdf-tools"},
            {"size", kPdfSkill.size()},
            {"uri", "skill://pdf-tools/SKILL.md"}}));
  EXPECT_EQ(list[3]["name"], "zeta");
  EXPECT_EQ(list[3]["description"], "Zeta: quoted # not a comment");
  // The other files keep their paths as names and carry no description.
  EXPECT_EQ(list[1]["name"], "pdf-tools/logo.png");
  EXPECT_FALSE(list[1].contains("description"));
  for (const auto& r : list) {
    if (r["uri"].get<std::string>().starts_with("skill://")) {
      // A size of one shows that the namespaced key replaces the plain "digest" key and isn't
      // added next to it.
      EXPECT_EQ(r["_meta"].size(), 1u) << r;
      EXPECT_TRUE(r["_meta"].contains("io.modelcontextprotocol.skills/digest")) << r;
    }
  }
}

TEST_F(SkillRequestsTest, SkillsListWritesItsTelemetryLineEvenWhenEmpty) {
  auto c = connected();
  // The cursor is ignored: the answer holds both skills and no nextCursor, so the list comes as a
  // single page.
  const Json skills = c.call("skills/list", Json{{"cursor", "x"}})["result"];
  ASSERT_EQ(skills["skills"].size(), 2u);
  EXPECT_FALSE(skills.contains("nextCursor"));
  EXPECT_EQ(skills["skills"][1],
            skill_to_json(list_catalog_skills(*state_->context->skill_catalog)[1]));
  EXPECT_EQ(skills["skills"][1]["resources"][1]["uri"], "skill://zeta/scripts/run.sh");

  fs::remove_all(home_ / "skills");
  // The folder must exist again, though empty, because a refresh fails when it is missing. Only
  // then is the empty list a regular answer.
  fs::create_directories(home_ / "skills");
  EXPECT_EQ(c.call("skills/list")["result"], Json::parse(R"({"skills":[]})"));
  const auto lines = telemetry();
  // One line for each of the two list calls, the one that returned nothing included.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& e : lines) {
    EXPECT_EQ(e["event_type"], "skills-fs");
    EXPECT_EQ(e["agent_id"], "zorv");
    EXPECT_EQ(e["status"], "ok");
    EXPECT_EQ(e["transport"], "https");
    EXPECT_EQ(e["query_preview"], "List Skills");
    EXPECT_EQ(e["detail"], Json::object());
  }
}

TEST_F(SkillRequestsTest, SkillsGetAnswersAndErrors) {
  auto c = connected();
  const Json got = c.call("skills/get", Json{{"uri", "skill://pdf-tools/SKILL.md"}})["result"];
  EXPECT_EQ(got["skill"]["name"], "pdf-tools");
  EXPECT_EQ(got["skill"]["resources"].size(), 3u);
  struct Case {
    std::string uri;
    std::string message;
    bool telemetry;
  };
  // The first three uris fail on their form and the other three pass that check but name no listed
  // skill. Both groups share the code -32602, so the message is what tells them apart. PDF-tools
  // shows that the lookup is case-sensitive.
  const std::vector<Case> cases = {
      {"skill://pdf-tools/README.md", "skill://pdf-tools/README.md is not the uri of a SKILL.md",
       false},
      {"skill:///SKILL.md", "skill:///SKILL.md is not the uri of a SKILL.md", false},
      {"file:///x/SKILL.md", "file:///x/SKILL.md is not the uri of a SKILL.md", false},
      {"skill://missing/SKILL.md", "unknown skill skill://missing/SKILL.md", true},
      {"skill://PDF-tools/SKILL.md", "unknown skill skill://PDF-tools/SKILL.md", true},
      {"skill://broken/SKILL.md", "unknown skill skill://broken/SKILL.md", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.call("skills/get", Json{{"uri", k.uri}})["error"],
              (Json{{"code", -32602}, {"message", k.message}}))
        << k.uri;
  }
  std::vector<std::string> previews;
  for (const auto& e : telemetry()) previews.push_back(e["query_preview"]);
  // One entry for the successful call and one for each lookup of an unknown skill. The malformed
  // uris leave nothing, so they are turned away before telemetry is written.
  EXPECT_EQ(previews,
            (std::vector<std::string>{"skill://pdf-tools/SKILL.md", "skill://missing/SKILL.md",
                                      "skill://PDF-tools/SKILL.md", "skill://broken/SKILL.md"}));
}

TEST_F(SkillRequestsTest, DirectoryReadWritesNoTelemetry) {
  auto c = connected();
  const Json dir = c.call("resources/directory/read", Json{{"uri", "skill://zeta"}})["result"];
  // Here the uri was sent without a trailing slash and comes back the same way.
  EXPECT_EQ(dir, Json::parse(R"({"uri":"skill://zeta","entries":[
      {"name":"scripts","type":"directory","uri":"skill://zeta/scripts"},
      {"mimeType":"text/markdown","name":"SKILL.md","size":76,"type":"file","uri":"skill://zeta/SKILL.md"}]})"));
  EXPECT_EQ(c.call("resources/directory/read", Json{{"uri", "skill://escape"}})["error"],
            Json::parse(R"({"code":-32602,"message":"not a directory: skill://escape"})"));
  EXPECT_TRUE(telemetry().empty());
}

TEST(SkillCatalogAtBuild, TheSkillsFolderMustBeCreatable) {
  TempDir dir;
  // The helper creates home and puts a regular file where the skills folder belongs, so the folder
  // can't be created and the build must return an Io error instead of a state.
  write(dir.path() / "home/skills", "a file, not a folder");
  const auto built = handler::build_mcp_state(dir.path() / "home", std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), CoreError::Kind::Io);
}

}  // namespace
}  // namespace zorv::mcp
