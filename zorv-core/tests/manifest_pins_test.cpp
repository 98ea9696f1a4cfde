/*
 * Checks how pinned digests of MCP tool listings are stored, decoded and compared. Tests that
 * touch the disk build a HomeLayout on their own TempDir, so the pins file starts out absent and
 * no state passes between tests. The usual path is a load or save through the home, then a look at
 * the file's bytes, then another load. verify_manifest_pin is fed hand-built pins, and the digest
 * tests need no home at all. Where a case dates the file back, that must follow the last write,
 * since writing sets a new time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp_servers/manifest_pins.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::mcp_servers {
namespace {

using testing::TempDir;

// Both have the length of a SHA-256 in hex, 64 characters, so one can replace the other without
// changing the file's size.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

json::Value parse(std::string_view text) {
  return *json::parse(text);
}

// Takes a JSON array and copies its elements into the vector that the digest function expects, in
// the order listed. The text must be valid JSON, as parse() dereferences its result unchecked.
std::string digest_of(std::string_view tools_json) {
  const auto tools = parse(tools_json);
  std::vector<json::Value> list(tools.begin(), tools.end());
  return tools_manifest_sha256(list);
}

TEST(ManifestPins, FirstLoadWritesTheBuiltInEntry) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  auto pins = load_manifest_pins(home);
  ASSERT_TRUE(pins) << pins.error().message();
  ASSERT_EQ(pins->pins.size(), 1u);
  const auto& entry = pins->pins.at("context7");
  EXPECT_EQ(entry.package_pin, "@upstash/context7-mcp@4.9.2");
  EXPECT_EQ(entry.transport, "stdio_or_http");
  EXPECT_FALSE(entry.expected_manifest_sha256);
  EXPECT_TRUE(entry.required);
  const auto text = *util::read_file(home.manifest_pins_path());
  EXPECT_EQ(text, encode_manifest_pins(*pins));
  // schema_version comes ahead of pins, which sorted keys would reverse, so the order and the
  // two-space indent are part of what is checked.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"pins\": {\n    \"context7\": {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // What was written reads back as the same value.
  EXPECT_EQ(*load_manifest_pins(home), *pins);
}

// Loads are answered from the last read while the file is unchanged: every kind of change
// is still seen, an edit in place of the same size included.
TEST(ManifestPins, EveryChangeOfTheFileIsSeen) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  const auto path = home.manifest_pins_path();
  ManifestPinsFile pins = default_manifest_pins();
  pins.pins.at("context7").expected_manifest_sha256 = kDigestA;
  ASSERT_TRUE(save_manifest_pins(home, pins));
  // Dated back, so the read counts as settled and is kept.
  const auto old_time = std::filesystem::last_write_time(path) - std::chrono::hours(1);
  std::filesystem::last_write_time(path, old_time);
  // Gives an empty string both for an entry without a digest and for a failed load; the
  // EXPECT_TRUE tells the two apart.
  auto digest = [&] {
    auto loaded = load_manifest_pins(home);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? loaded->pins.at("context7").expected_manifest_sha256.value_or("") : "";
  };
  EXPECT_EQ(digest(), kDigestA);
  EXPECT_EQ(digest(), kDigestA);

  // The same size, written in place, its time set back to the old one.
  std::string text = *util::read_file(path);
  text.replace(text.find(kDigestA), kDigestA.size(), kDigestB);
  {
    // Adding `in` opens the existing file without truncating it, so the bytes are overwritten in
    // place. The block closes the stream before the time is set back; a later flush would stamp a
    // new time.
    std::ofstream out(path, std::ios::binary | std::ios::in);
    out << text;
  }
  std::filesystem::last_write_time(path, old_time);
  // Size and time now equal those of the earlier read, so a check of these two alone would still
  // answer kDigestA.
  EXPECT_EQ(digest(), kDigestB);

  pins.pins.at("context7").expected_manifest_sha256 = kDigestA;
  ASSERT_TRUE(save_manifest_pins(home, pins));
  EXPECT_EQ(digest(), kDigestA);

  std::filesystem::remove(path);
  // A load without a file writes the built-in entry again, which has no digest, hence the empty
  // string and the file being back.
  EXPECT_EQ(digest(), "");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ManifestPins, DecodingRules) {
  // Leaves out package_pin, expected_manifest_sha256 and required, which may be absent.
  const std::string entry =
      R"({"server_name":"s","transport":"stdio","updated_at":"2026-01-01T00:00:00Z"})";
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Unknown fields and a schema_version of 7 are accepted, while a repeated field of a struct is
  // refused. A struct may also come as an array of its fields in order: 2 elements for the file, 6
  // for an entry, so `["s",null,"stdio"]` fails with length 3.
  const std::vector<Case> cases = {
      {R"({"schema_version":7,"pins":{},"extra":1})", ""},
      {R"({"pins":{}})", "missing field `schema_version`"},
      {R"({"schema_version":1})", "missing field `pins`"},
      {R"({"schema_version":1,"schema_version":1,"pins":{}})", "duplicate field `schema_version`"},
      {R"({"schema_version":-1,"pins":{}})", "u32"},
      {R"({"schema_version":1,"pins":{"s":{"server_name":"s","updated_at":"t"}}})",
       "missing field `transport`"},
      {R"({"schema_version":1,"pins":{"s":{"server_name":"s","server_name":"s","transport":"x","updated_at":"t"}}})",
       "duplicate field `server_name`"},
      {R"([1])", "invalid length 1, expected struct ManifestPinsFile with 2 elements"},
      {R"({"schema_version":1,"pins":{"s":["s",null,"stdio"]}})",
       "invalid length 3, expected struct ManifestPinEntry with 6 elements"},
      {R"({"schema_version":1,"pins":{"s":5}})", "expected struct ManifestPinEntry"},
      {"5", "expected struct ManifestPinsFile"},
      {R"([1,{"s":["s",null,"stdio",null,false,"t"]}])", ""},
      {R"({"schema_version":1,"pins":{"s":)" + entry + R"(,"s":)" + entry + "}}", ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_manifest_pins(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
          << c.text << ": " << decoded.error().message();
    }
  }
  // A server repeated inside "pins" keeps its later entry.
  auto later = decode_manifest_pins(
      R"({"schema_version":1,"pins":{"s":{"server_name":"first","transport":"a","updated_at":"t"},)"
      R"("s":{"server_name":"second","transport":"b","updated_at":"t"}}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->pins.at("s").server_name, "second");
}

TEST(ManifestPins, VerifyTable) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  const auto file_with = [](std::optional<std::string> expected) {
    ManifestPinsFile f;
    f.pins["srv"] = ManifestPinEntry{"srv", std::nullopt,          "stdio", std::move(expected),
                                     false, "2026-01-01T00:00:00Z"};
    return f;
  };
  struct Case {
    std::string name;
    // Three states: no entry for the server, an entry without a digest, and an entry with one.
    std::optional<std::optional<std::string>> pin;  // outer none: no entry
    bool first_use;
    std::optional<bool> pinned;  // none: drift
  };
  // First use needs an entry to fill: without one the answer is false even when first use is
  // allowed. A digest is compared as it stands, so upper case, blanks and the empty string count
  // as drift and not as unset.
  const std::vector<Case> cases = {
      {"no pin", std::nullopt, true, false},
      {"no digest, no first use", std::optional<std::string>{}, false, false},
      {"matching digest", kDigestA, false, true},
      {"other digest", kDigestB, true, std::nullopt},
      {"upper case", std::string(64, 'A'), false, std::nullopt},
      {"blank", std::string("  "), false, std::nullopt},
      {"empty", std::string(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    ManifestPinsFile pins = c.pin ? file_with(*c.pin) : ManifestPinsFile{};
    auto got = verify_manifest_pin(pins, home, "srv", "stdio", kDigestA, c.first_use);
    if (c.pinned) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.pinned) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), CoreError::Kind::ManifestDrift) << c.name;
      EXPECT_NE(got.error().message().find("Manifest drift detected for 'srv': expected"),
                std::string::npos)
          << got.error().message();
    }
  }
  // Nothing above wrote the file.
  EXPECT_FALSE(std::filesystem::exists(home.manifest_pins_path()));

  // Pin on first use records digest and transport, saves, and then matches without a write.
  auto pins = file_with(std::nullopt);
  // The entry said stdio; the call brings streamable_http, which the saved entry must then hold.
  ASSERT_EQ(verify_manifest_pin(pins, home, "srv", "streamable_http", kDigestA, true), true);
  auto saved = load_manifest_pins(home);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pins.at("srv").expected_manifest_sha256, kDigestA);
  EXPECT_EQ(saved->pins.at("srv").transport, "streamable_http");
  // Removing the file makes a write by the next call visible. That call passes stdio against the
  // recorded streamable_http and still matches, so the digest decides here.
  std::filesystem::remove(home.manifest_pins_path());
  EXPECT_EQ(verify_manifest_pin(*saved, home, "srv", "stdio", kDigestA, true), true);
  EXPECT_FALSE(std::filesystem::exists(home.manifest_pins_path()));
}

TEST(ManifestPins, DigestIsStableAndSensitive) {
  const std::string a =
      R"({"name":"a","description":"x","inputSchema":{"type":"object","required":["p","q"],"properties":{"p":{},"q":{}}}})";
  const std::string a_reordered =
      R"({"inputSchema":{"properties":{"q":{},"p":{}},"required":["p","q"],"type":"object"},"description":"x","name":"a","title":"ignored"})";
  const std::string a_required_swapped =
      R"({"name":"a","description":"x","inputSchema":{"type":"object","required":["q","p"],"properties":{"p":{},"q":{}}}})";
  const std::string b = R"({"name":"b","inputSchema":{"type":"object"}})";

  // Neither the order of tools nor the order of members changes the digest, and `title` is left
  // out of it. The order inside the `required` array does count.
  EXPECT_EQ(digest_of("[" + a + "," + b + "]"), digest_of("[" + b + "," + a + "]"));
  EXPECT_EQ(digest_of("[" + a + "]"), digest_of("[" + a_reordered + "]"));
  EXPECT_NE(digest_of("[" + a + "]"), digest_of("[" + a_required_swapped + "]"));
  // The empty listing digests the two bytes "[]".
  EXPECT_EQ(digest_of("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  // The exact canonical bytes: members sorted, outputSchema only when not null, numbers as
  // listed.
  const auto [name, record] = canonical_tool_manifest(
      parse(R"({"name":"t","inputSchema":null,"input_schema":{"z":1},"outputSchema":null,)"
            R"("annotations":{"b":1.0,"a":"/é"},"description":{"y":2,"x":1e16}})"));
  EXPECT_EQ(name, "t");
  // A present inputSchema wins even when null: the record keeps the null and ignores
  // `input_schema`. 1.0 and 1e16 stay as written rather than becoming 1 or 10000000000000000.
  EXPECT_EQ(json::write_compact(record),
            R"({"annotations":{"a":"/é","b":1.0},"description":{"x":1e16,"y":2},)"
            R"("inputSchema":null,"name":"t"})");
  // A tool whose name is not a string sorts first under the empty name.
  const auto [unnamed, _] = canonical_tool_manifest(parse(R"({"name":5})"));
  EXPECT_EQ(unnamed, "");
}

}  // namespace
}  // namespace zorv::mcp_servers
