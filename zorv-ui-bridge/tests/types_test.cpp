#include <gtest/gtest.h>

#include "launcher/launcher.hpp"
#include "types/session_file.hpp"
#include "types/ui_command.hpp"
#include "types/ui_records.hpp"
#include "types/ui_schemas.hpp"

namespace zorv::ui_bridge {
namespace {

using Kind = EnvelopeError::Kind;

TEST(Envelope, DecodesCanonicallyAndReportsTheFixedMessages) {
  struct Case {
    const char* body;
    const char* canonical;  // nullptr: an error is expected
    Kind kind;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {R"({"request_id":"r","x":1,"command":{"action":"ping","y":2}})",
       R"({"request_id":"r","command":{"action":"ping"}})",
       {},
       nullptr,
       nullptr},
      {R"({"request_id":"r","command":{"action":"capture_view"}})",
       R"({"request_id":"r","command":{"action":"capture_view","include_targets":true}})",
       {},
       nullptr,
       nullptr},
      {R"({"request_id":"","command":{"action":"list_targets","filter":null}})",
       R"({"request_id":"","command":{"action":"list_targets","filter":null,"tab":null}})",
       {},
       nullptr,
       nullptr},
      {R"(["r",["click","t1"]])",
       R"({"request_id":"r","command":{"action":"click","target_id":"t1"}})",
       {},
       nullptr,
       nullptr},
      {R"({"request_id":"r","command":{"action":"highlight_node","node_id":"n","duration_ms":18446744073709551615}})",
       R"({"request_id":"r","command":{"action":"highlight_node","node_id":"n","label":null,"duration_ms":18446744073709551615}})",
       {},
       nullptr,
       nullptr},
      {R"({"request_id":"r","command":{"action":"capture_view","include_targets":null}})", nullptr,
       Kind::Data, "command", "invalid type: null, expected a boolean"},
      {R"({"request_id":"r","command":{"action":"fill","target_id":"t"}})", nullptr, Kind::Data,
       "command", "missing field `value`"},
      {R"({"request_id":"r","command":{"action":"fill"}})", nullptr, Kind::Data, "command",
       "missing field `target_id`"},
      {R"({"request_id":"r","command":{"action":"Ping"}})", nullptr, Kind::Data, "command",
       "unknown variant `Ping`, expected one of `ping`, `get_state`, `list_targets`, `navigate`, "
       "`click`, `fill`, `highlight_node`, `capture_view`, `focus_window`"},
      {R"({"command":{"action":"ping"}})", nullptr, Kind::Data, nullptr,
       "missing field `request_id`"},
      {R"({})", nullptr, Kind::Data, nullptr, "missing field `request_id`"},
      {R"({"request_id":"r","command":{"action":"navigate","tab":"a","tab":"a"}})", nullptr,
       Kind::Data, nullptr, "duplicate field `tab`"},
      {R"(["r",["navigate"]])", nullptr, Kind::Data, "command",
       "invalid length 0, expected struct variant UiCommand::Navigate with 1 element"},
      {R"(["r",["capture_view"],3])", nullptr, Kind::Syntax, nullptr, nullptr},
      {R"({"request_id":"r","command":{"action":"highlight_node","node_id":"n","duration_ms":1.5}})",
       nullptr, Kind::Data, "command", nullptr},
      {R"({"request_id":"r","command":{"action":"highlight_node","node_id":"n","duration_ms":-1}})",
       nullptr, Kind::Data, "command", nullptr},
      {R"({"request_id":"r","command":{"action":"highlight_node","node_id":"n","duration_ms":"1800"}})",
       nullptr, Kind::Data, "command", nullptr},
      {R"({"request_id":5,"command":{"action":"ping"}})", nullptr, Kind::Data, "request_id",
       nullptr},
      {R"({"request_id":"r","command":"ping"})", nullptr, Kind::Data, "command",
       "invalid type: string \"ping\", expected internally tagged enum UiCommand"},
      {R"({"request_id":"r","command":{"action":"ping"}} x)", nullptr, Kind::Syntax, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_envelope(c.body);
    if (c.canonical != nullptr) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(encode_envelope(*decoded), c.canonical);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    if (c.field) EXPECT_EQ(decoded.error().field.value_or(""), c.field);
    if (c.message) EXPECT_EQ(decoded.error().message, c.message);
  }
}

TEST(UiResponseRecord, ReadsDefaultsAndWritesEveryKey) {
  auto minimal = read_response(R"({"request_id":"r","ok":true,"extra":1})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(write_response(*minimal),
            R"({"request_id":"r","ok":true,"error_code":null,"error_message":null,)"
            R"("remediation_hint":null,"latency_ms":0,"state":null,"targets":null,"data":null})");

  auto full = read_response(
      R"({"request_id":"r","ok":true,"data":{"b":1,"a":{}},"targets":[)"
      R"({"id":"s","tag":"select","role":"input","label":"","visible":true,"disabled":false,)"
      R"("rect":{"x":5,"y":1.5,"width":0,"height":0},"options":[{"value":"v","label":"V"}]},)"
      R"({"id":"b","tag":"button","role":"button","label":"","visible":true,"disabled":false}]})");
  ASSERT_TRUE(full) << full.error().message();
  const std::string written = write_response(*full);
  EXPECT_NE(written.find(R"("rect":{"x":5.0,"y":1.5,"width":0.0,"height":0.0})"),
            std::string::npos);
  EXPECT_NE(written.find(R"("options":[{"value":"v","label":"V","selected":false}])"),
            std::string::npos);
  EXPECT_NE(written.find(R"("data":{"a":{},"b":1})"), std::string::npos) << "data sorted";
  EXPECT_EQ(written.find(R"("id":"b","tag":"button","role":"button","label":"","visible":true,)"
                         R"("disabled":false,"value":null,"tab":null,"rect":null,"options")"),
            std::string::npos)
      << "no options key for a non-select target";

  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"request_id":"r"})", "missing field `ok`"},
      {R"({"request_id":"r","request_id":"s","ok":true})", "duplicate field `request_id`"},
      {R"({"request_id":"r","ok":true,"latency_ms":null})", nullptr},
      {R"({"request_id":"r","ok":true,"state":{"active_tab":"a","theme":"t","wizard_open":false,)"
       R"("inspect_drawer_open":false,"target_count":0,"timestamp_ms":0}})",
       "missing field `window`"},
      {R"(["r"])", "invalid length 1, expected struct UiResponse with 9 elements"},
      {R"({"request_id":"r","ok":true} {})", nullptr},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = read_response(b.text);
    ASSERT_FALSE(r);
    if (b.message) EXPECT_EQ(error_text(r.error()), b.message);
  }
}

TEST(BridgeRecords, WriteTheirExactBytes) {
  const UiWindowState window{true, false, false, true, true};
  UiBridgeHealth health;
  health.reachable = true;
  health.stale_session = true;
  health.latency_ms = 3;
  health.session_path = "/s";
  health.pid = 7;
  health.background_throttling = "disabled";
  health.window = window;
  health.error_code = "e";
  UiStateSnapshot snapshot{"a", "t",   false, true, std::nullopt, UiWindowState{false, true},
                           2,   {"x"}, 5,     "o"};
  DesktopLaunchResult launch{true, false, true, true, false, "/b", 9, 4242, 12, std::nullopt};
  const std::pair<json::Value, const char*> cases[] = {
      {to_json(health),
       R"({"reachable":true,"authenticated":false,"stale_session":true,"latency_ms":3,)"
       R"("session_path":"/s","pid":7,"port":null,"background_throttling":"disabled",)"
       R"("additional_browser_args":null,"window":{"visible":true,"focused":false,)"
       R"("minimized":false,"background_throttling_disabled":true,"webview_args_present":true},)"
       R"("error_code":"e","error_message":null,"remediation_hint":null})"},
      {to_json(snapshot),
       R"({"active_tab":"a","theme":"t","wizard_open":false,"inspect_drawer_open":true,)"
       R"("selected_satellite_id":null,"window":{"visible":false,"focused":true,)"
       R"("minimized":false,"background_throttling_disabled":false,"webview_args_present":false},)"
       R"("target_count":2,"targets_preview":["x"],"timestamp_ms":5,"overlay_last_action":"o"})"},
      {to_json(launch),
       R"({"ok":true,"already_running":false,"launched":true,"ready":true,"visible":false,)"
       R"("binary_path":"/b","pid":9,"port":4242,"elapsed_ms":12,"message":null})"},
  };
  for (const auto& [value, bytes] : cases) EXPECT_EQ(json::write_compact(value), bytes);

  const UiBridgeSessionFile session{1, 42, "127.0.0.1", 4242, "t\"x", "s", "disabled", "a b"};
  EXPECT_EQ(
      serialize_session_file(session),
      "{\n  \"version\": 1,\n  \"pid\": 42,\n  \"host\": \"127.0.0.1\",\n  \"port\": 4242,\n"
      "  \"token\": \"t\\\"x\",\n  \"started_at\": \"s\",\n"
      "  \"background_throttling\": \"disabled\",\n  \"additional_browser_args\": \"a b\"\n}\n");
}

TEST(SessionFile, DecoderTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":1.0,"pid":-1})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"pid":-1,"version":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"pid":1,"host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"version":1,"pid":1,"host":"h","port":1,"token":"t","started_at":"s",)"
       R"("background_throttling":"d"})",
       "missing field `additional_browser_args`"},
      {R"([1,1,"h",1,"t","s","d"])",
       "invalid length 7, expected struct UiBridgeSessionFile with 8 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct UiBridgeSessionFile"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = decode_session_file(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(error_text(decoded.error()), message) << text;
  }
}

TEST(UiSchemas, FollowTheGenerationRules) {
  const json::Value root = ui_response_root_schema();
  const std::string text = json::write(root, {.sort_keys = true});
  EXPECT_EQ(root["$schema"], "https://json-schema.org/draft/2020-12/schema");
  std::vector<std::string> defs;
  for (const auto& [k, v] : root["$defs"].items()) defs.push_back(k);
  std::sort(defs.begin(), defs.end());
  EXPECT_EQ(defs, (std::vector<std::string>{"UiElementRef", "UiRect", "UiSelectOption",
                                            "UiStateSnapshot", "UiWindowState"}));
  EXPECT_EQ(json::write(root["properties"]["data"]), R"({"default":null})");
  EXPECT_EQ(json::write(root["properties"]["latency_ms"], {.sort_keys = true}),
            R"({"default":0,"format":"uint64","minimum":0,"type":"integer"})");
  EXPECT_EQ(json::write(root["properties"]["state"], {.sort_keys = true}),
            R"({"anyOf":[{"$ref":"#/$defs/UiStateSnapshot"},{"type":"null"}],"default":null})");
  const auto& element = root["$defs"]["UiElementRef"];
  EXPECT_FALSE(element["properties"]["options"].contains("default"));
  EXPECT_EQ(element["required"].size(), 9u);
  EXPECT_EQ(json::write(root["$defs"]["UiRect"]["required"]), R"(["x","y","width","height"])");
  EXPECT_EQ(
      json::write(root["$defs"]["UiStateSnapshot"]["properties"]["targets_preview"]["default"]),
      "[]");
  EXPECT_EQ(text.find("title"), std::string::npos);
  EXPECT_EQ(text.find("description"), std::string::npos);
}

}  // namespace
}  // namespace zorv::ui_bridge
