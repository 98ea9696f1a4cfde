/*
 * Checks the model layer from its stored configuration up to embedding and reranking, mostly
 * against exact texts, ids and vectors worked out by hand. Tokenizer and ONNX tests run on tiny
 * models generated by a helper, with expected vectors recomputed from the dumped weights; remote
 * calls go to a stub HTTP server whose behaviour is chosen by model name, and a stub script stands
 * in for `llama-server`. The active-model status, the engine cache and the server slots are
 * process-wide, so a test reads the status right after the call it checks, and resets it first
 * where it needs a fresh one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/child_pids.hpp"
#include "models/embedder/embedder.hpp"
#include "models/embedder/model_files.hpp"
#include "models/embedder/onnx_engine.hpp"
#include "models/embedder/onnx_external_data.hpp"
#include "models/embedder/tokenizer.hpp"
#include "models/inventory/folder_measures.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "models/model_config.hpp"
#include "models/reranker/reranker.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "models_test_support.hpp"
#include "posix_locks.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"

namespace zorv::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;
using Json = nlohmann::json;

// ---------------------------------------------------------------- model configuration

TEST(ModelConfigText, InstantLightIsFiveLines) {
  // The whole text is compared, so key order, two-space indentation, the written-out null and the
  // absence of a final newline are all part of the stored format.
  EXPECT_EQ(model_config_to_json(ModelConfig{}).value(),
            "{\n  \"mode\": \"instant_light\",\n  \"vision_path\": null,\n  \"rerank_enabled\": "
            "false\n}");
}

// Three outputs treat the key differently: the stored text writes null, the mode report writes a
// fixed marker, and the window JSON must not contain the key text at all.
TEST(ModelConfigText, ApiKeyIsNeverWrittenAndShownRedacted) {
  ApiModelConfig api{"http://h/v1",
                     "sk-secret",
                     std::nullopt,
                     "e",
                     std::nullopt,
                     std::nullopt,
                     ApiProviderHint::LmStudio};
  // The config takes a copy of `api`, so resetting the key in `api` further down leaves `cfg` as
  // it was.
  const ModelConfig cfg{api, std::nullopt, true};
  const std::string stored = model_config_to_json(cfg).value();
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos);
  EXPECT_EQ(stored,
            "{\n  \"mode\": \"api\",\n  \"endpoint_url\": \"http://h/v1\",\n  \"api_key\": null,\n"
            "  \"api_key_env\": null,\n  \"embed_model\": \"e\",\n  \"rerank_model\": null,\n"
            "  \"vision_model\": null,\n  \"provider_hint\": \"lm_studio\",\n  \"vision_path\": "
            "null,\n  \"rerank_enabled\": true\n}");
  EXPECT_NE(model_mode_report_json(cfg.mode).value().find("\"api_key\":\"[REDACTED]\""),
            std::string::npos);
  EXPECT_EQ(model_config_window_json(cfg).value().find("sk-secret"), std::string::npos);
  // Without a key the report says null instead of the marker, so a reader can still tell whether a
  // key is set.
  api.api_key.reset();
  EXPECT_NE(model_mode_report_json(ModelMode{api}).value().find("\"api_key\":null"),
            std::string::npos);
}

TEST(ModelConfigText, LocalRoundTripAndInvalidPath) {
  const ModelConfig cfg{LocalModelConfig{fs::path("/m/embed"), std::nullopt, ComputeMode::CpuOnly},
                        fs::path("/m/vision"), false};
  // `needs_rewrite` must stay false for text the writer itself produced; otherwise an unchanged
  // configuration would ask to be rewritten after every load.
  const auto parsed = parse_model_config_text(model_config_to_json(cfg).value()).value();
  EXPECT_EQ(parsed.config, cfg);
  EXPECT_FALSE(parsed.needs_rewrite);
  // The byte 0xff can't occur in UTF-8 and JSON text has to be UTF-8, so the writer returns an
  // error rather than storing a changed path.
  const ModelConfig bad{LocalModelConfig{fs::path("/m/\xff"), std::nullopt, ComputeMode::CpuOnly},
                        std::nullopt, false};
  EXPECT_EQ(model_config_to_json(bad).error().message(),
            "JSON serialization error: path contains invalid UTF-8 characters");
}

// Each row gives a text, whether it parses, and whether the stored file should be written again.
// Rewriting is asked for when a key is repeated or an `api_key` stands in the text; unknown keys
// and keys of another mode are accepted without it. A null is fine for `vision_path` but not for
// `rerank_enabled`. Trailing whitespace is allowed, while a second JSON value or a leading byte
// order mark is not.
TEST(ModelConfigText, DecodingRules) {
  struct Case {
    const char* text;
    bool ok;
    bool rewrite;
  };
  const Case cases[] = {
      {R"({"mode":"instant_light"})", true, false},
      {R"({"mode":"instant_light","mode":"local_path"})", true, true},
      {R"({})", false, false},
      {R"({"mode":"cloud"})", false, false},
      {R"({"mode":"api","endpoint_url":"x"})", false, false},
      {R"({"mode":"instant_light","rerank_enabled":null})", false, false},
      {R"({"mode":"instant_light","vision_path":null})", true, false},
      {R"({"mode":"api","endpoint_url":"x","embed_model":"m","extra":1})", true, false},
      {R"({"mode":"api","endpoint_url":"x","embed_model":"m","api_key":"k"})", true, true},
      {"{\"mode\":\"instant_light\"} {}", false, false},
      {"{\"mode\":\"instant_light\"}\n\n \t\r\n", true, false},
      {"\xEF\xBB\xBF{\"mode\":\"instant_light\"}", false, false},
      {R"({"mode":"local_path","compute_mode":"gpu"})", false, false},
      {R"({"mode":"local_path","endpoint_url":"x"})", true, false},
      {"[1]", false, false},
  };
  for (const auto& c : cases) {
    const auto r = parse_model_config_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // `needs_rewrite` exists only on success; each refusal, whether bad syntax or a missing field,
    // has to come back as the same `Json` kind.
    if (r) {
      EXPECT_EQ(r->needs_rewrite, c.rewrite) << c.text;
    } else {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Json) << c.text;
    }
  }
  // With a repeated key the last value wins, so this text selects the local mode although it names
  // `instant_light` first.
  const auto dup = parse_model_config_text(R"({"mode":"instant_light","mode":"local_path"})");
  EXPECT_TRUE(std::holds_alternative<LocalModelConfig>(dup->config.mode));
  // A local configuration without `compute_mode` decodes to `CudaFirst`, so the default lives in
  // the decoder and needs no field in the file.
  const auto local = parse_model_config_text(R"({"mode":"local_path"})").value();
  EXPECT_EQ(std::get<LocalModelConfig>(local.config.mode).compute_mode, ComputeMode::CudaFirst);
}

// A mode may be a bare string or an object with the name as its key and null as its value. The
// error for an unknown name has to list the accepted names.
TEST(ModelConfigText, ComputeModeJsonForms) {
  EXPECT_EQ(parse_compute_mode_json("\"direct_ml\"").value(), ComputeMode::DirectMl);
  EXPECT_EQ(parse_compute_mode_json(R"({"cpu_only":null})").value(), ComputeMode::CpuOnly);
  const auto bad = parse_compute_mode_json("\"gpu\"");
  ASSERT_FALSE(bad);
  for (const char* name : {"`cuda_first`", "`cpu_only`", "`direct_ml`"}) {
    EXPECT_NE(bad.error().text().find(name), std::string::npos);
  }
}

// Input for a change is looser than a full configuration: only `mode` is shown to be required,
// here without the `embed_model` that stored text needs. Null counts as absent and the unknown key
// `x` is ignored, but a string for `rerank_enabled` or the capitalised hint `Ollama` fails the
// whole input.
TEST(ModelConfigText, SetModelConfigInput) {
  const auto in = parse_set_model_config_input(
      R"({"mode":"api","endpoint_url":"u","api_key":null,"compute_mode":"cpu_only","x":1})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->mode, "api");
  EXPECT_FALSE(in->api_key);
  EXPECT_EQ(in->compute_mode, ComputeMode::CpuOnly);
  EXPECT_FALSE(parse_set_model_config_input(R"({"endpoint_url":"u"})"));
  EXPECT_FALSE(parse_set_model_config_input(R"({"mode":"api","rerank_enabled":"yes"})"));
  EXPECT_FALSE(parse_set_model_config_input(R"({"mode":"api","provider_hint":"Ollama"})"));
}

// Each accepted address carries one sign: port 11434, `ollama` in the host in any letter case, an
// `/api/` path even under another hint, or the explicit hint. The refused one has none of them.
TEST(ModelConfigText, OllamaEndpointRule) {
  EXPECT_TRUE(is_ollama_endpoint("http://localhost:11434", ApiProviderHint::Auto));
  EXPECT_TRUE(is_ollama_endpoint("http://OLLAMA.lan:80", ApiProviderHint::Auto));
  EXPECT_TRUE(is_ollama_endpoint("http://h:1/api/x", ApiProviderHint::OpenAiCompat));
  EXPECT_FALSE(is_ollama_endpoint("http://h:1234/v1", ApiProviderHint::LmStudio));
  EXPECT_TRUE(is_ollama_endpoint("http://h:1234/v1", ApiProviderHint::Ollama));
}

// ---------------------------------------------------------------- folder measures and files

TEST(ModelFolders, EmbedModelDetection) {
  // Having a tokenizer and some `.onnx` file isn't enough: a folder with only `model_fp16.onnx` is
  // refused. A GGUF file needs no tokenizer beside it, and its extension matches in any letter
  // case.
  TempDir t;
  const fs::path fp16 = t.path() / "fp16";
  write_text(fp16 / "tokenizer.json", "{}");
  write_text(fp16 / "model_fp16.onnx", "x");
  EXPECT_FALSE(has_embed_model_files(fp16));
  write_text(t.path() / "gguf" / "MODEL.GGUF", "x");
  EXPECT_TRUE(has_embed_model_files(t.path() / "gguf"));
  write_text(t.path() / "nested" / "sub" / "tokenizer.json", "{}");
  write_text(t.path() / "nested" / "sub" / "onnx" / "model.onnx", "x");
  // The first check looks at the given folder only, the second also at folders below it, so the
  // same tree answers no and then yes. A missing folder is a plain no, not an error.
  EXPECT_FALSE(has_embed_model_files(t.path() / "nested"));
  EXPECT_TRUE(has_local_embed_model(t.path() / "nested"));
  EXPECT_FALSE(has_local_embed_model(t.path() / "missing"));
}

TEST(ModelFolders, SizesAndFormatting) {
  TempDir t;
  EXPECT_EQ(directory_size_bytes(t.path() / "none"), 0u);
  write_text(t.path() / "a" / "f1", std::string(10, 'x'));
  write_text(t.path() / "a" / "b" / "c" / "f2", std::string(5, 'x'));
  // The link points at a file already counted. Links add nothing to the total, so the folder holds
  // 10 + 5 = 15 bytes; following the link would give 25.
  fs::create_symlink(t.path() / "a" / "f1", t.path() / "a" / "link");
  EXPECT_EQ(directory_size_bytes(t.path() / "a" / "f1"), 10u);
  EXPECT_EQ(directory_size_bytes(t.path() / "a"), 15u);
  // Below 1024 the count is printed whole; KB and MB take one decimal and GB two. 1280 bytes are
  // exactly 1.25 KB and must print as 1.2, so the tie goes down here.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},       {1023, "1023 B"},    {1024, "1.0 KB"},       {1280, "1.2 KB"},
      {1536, "1.5 KB"}, {1572864, "1.5 MB"}, {1073741824, "1.00 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text);
}

TEST(ModelFolders, GgufWeightChoice) {
  TempDir t;
  // Two weights and one projector: the Q4 file wins over the f16 one for embedding, and the
  // `mmproj` file is found by the vision lookup.
  for (const char* n : {"model-f16.gguf", "model-Q4_K_M.gguf", "mmproj-f16.gguf"}) {
    write_text(t.path() / n, "x");
  }
  EXPECT_EQ(find_gguf_weight(t.path())->filename(), "model-Q4_K_M.gguf");
  EXPECT_EQ(find_vision_gguf_files(t.path())->filename(), "mmproj-f16.gguf");
  write_text(t.path() / "deep" / "a" / "b" / "c" / "w.gguf", "x");
  TempDir deep;
  write_text(deep.path() / "a" / "b" / "c" / "w.gguf", "x");
  // The search depth is limited: a weight three folders down is not found, one two folders down
  // is. A path to a file instead of a folder finds nothing, even when that file is itself a
  // weight.
  EXPECT_FALSE(find_gguf_weight(deep.path()));
  write_text(deep.path() / "a" / "b" / "w.gguf", "x");
  EXPECT_TRUE(find_gguf_weight(deep.path()));
  EXPECT_FALSE(find_gguf_weight(t.path() / "model-f16.gguf"));
}

// The folder itself comes before its `onnx` subfolder, so a plain `model.onnx` at the top beats a
// quantised file below. Within one folder `model_q4.onnx` comes before both the plain and the fp16
// file.
TEST(ModelFiles, WeightLookupOrder) {
  TempDir t;
  const fs::path d = t.path();
  write_text(d / "onnx" / "model_q4.onnx", "x");
  write_text(d / "model.onnx", "x");
  EXPECT_EQ(find_onnx_model_file(d).value(), d / "model.onnx");
  write_text(d / "model_fp16.onnx", "x");
  write_text(d / "model_q4.onnx", "x");
  EXPECT_EQ(find_onnx_model_file(d).value(), d / "model_q4.onnx");

  TempDir u;
  write_text(u.path() / "onnx" / "encoder.onnx", "x");
  // A directory bearing the name of a weight must be skipped, so the lookup goes on to the file in
  // `onnx`.
  fs::create_directories(u.path() / "model.onnx");
  EXPECT_EQ(find_onnx_model_file(u.path()).value(), u.path() / "onnx" / "encoder.onnx");
  TempDir v;
  // The upper-case `.ONNX` is not found, unlike the GGUF extension, which matches in any letter
  // case.
  write_text(v.path() / "weights.ONNX", "x");
  EXPECT_EQ(find_onnx_model_file(v.path()).error().message(),
            "Model error: No ONNX model file found under '" + v.path().string() + "'");
}

TEST(ModelFiles, TokenizerFilesAndPartialDownloads) {
  TempDir t;
  const fs::path d = t.path();
  write_text(d / "onnx" / "tokenizer.json", "{\"t\":1}");
  // The tokenizer is already found in the `onnx` subfolder at this point, so the error is about
  // `config.json`, which is required and named with its full path.
  EXPECT_EQ(load_tokenizer_files(d).error().message(),
            "Model error: Missing required model file '" + (d / "config.json").string() + "'");
  write_text(d / "config.json", "{}");
  const auto set = load_tokenizer_files(d).value();
  EXPECT_EQ(set.tokenizer, "{\"t\":1}");
  // Absent optional files read as an empty JSON object, so code that parses them needs no separate
  // branch for a missing file.
  EXPECT_EQ(set.special_tokens_map, "{}");
  EXPECT_EQ(set.tokenizer_config, "{}");

  write_text(d / "onnx" / "model.onnx.part", std::string(10, 'x'));
  // A `.part` file with bytes in it means an unfinished download and stops the load; the message
  // gives only its file name, not its path.
  EXPECT_EQ(check_partial_download(d).error().message(),
            "Model error: Incomplete model download detected ('model.onnx.part'); finish download "
            "or switch model");
  fs::remove(d / "onnx" / "model.onnx.part");
  // An empty marker carries no data, so the check deletes it and succeeds. `a.PART` has two bytes
  // yet doesn't block, because the suffix is matched in lower case only.
  write_text(d / "tokenizer.json.part", "");
  write_text(d / "a.PART", "xx");
  EXPECT_TRUE(check_partial_download(d));
  EXPECT_FALSE(fs::exists(d / "tokenizer.json.part"));
  // A second run has no marker left to clean up and must succeed too.
  EXPECT_TRUE(check_partial_download(d));

  // An empty marker looked at first does not hide a non-empty one elsewhere.
  write_text(d / "tokenizer.json.part", "");
  write_text(d / "onnx" / "model.onnx.part", std::string(10, 'x'));
  EXPECT_FALSE(check_partial_download(d));
  // The cleanup happens although the check as a whole fails, and the file with real data is left
  // for the download to go on with.
  EXPECT_FALSE(fs::exists(d / "tokenizer.json.part"));
  EXPECT_TRUE(fs::exists(d / "onnx" / "model.onnx.part"));
}

// ---------------------------------------------------------------- active-model status

TEST(ActiveModelStatus, SettersKeepWhatTheyDoNotOwn) {
  // The status is shared by the whole process and earlier tests change it, so the expectations for
  // a fresh one need this reset.
  reset_active_model_status_for_tests();
  const auto fresh = active_model_status();
  EXPECT_EQ(fresh.vector_dim, 384u);
  EXPECT_EQ(fresh.sleep_stage, "active");
  // The exact text fixes the key order and the zero, false and null forms that a reader of this
  // JSON gets before any model is used.
  EXPECT_EQ(
      active_model_status_json(fresh),
      R"j({"mode":"instant_light","model_name":"SQLite FTS5 BM25","device":"CPU (FTS5)",)j"
      R"j("vector_dim":384,"loaded_in_memory":false,"idle_unloaded":false,"last_used_ms":0,)j"
      R"j("last_error":null,"energy_profile":"balanced","on_battery":false,"vram_total_mb":0,)j"
      R"j("vram_used_mb":0,"zorv_vram_mb":0,"sleep_stage":"active"})j");
  // A failure text from a model runtime is outside input: bytes that are not UTF-8 are replaced.
  auto failed = fresh;
  // The lone 0xff becomes U+FFFD, which is EF BF BD in UTF-8, so a broken message still yields
  // valid JSON.
  failed.last_error = "bad \xff";
  EXPECT_NE(active_model_status_json(failed).find("\"last_error\":\"bad \xEF\xBF\xBD\","),
            std::string::npos);

  record_status_api_loaded("m", 768);
  // A dimension of 0 means not known from this call, so the 768 recorded just before has to stay.
  record_status_api_loaded("m", 0);
  EXPECT_EQ(active_model_status().vector_dim, 768u);
  // A failed API call leaves `loaded_in_memory` true, whereas a local failure, checked below,
  // clears it.
  record_status_api_error("m", "boom");
  EXPECT_TRUE(active_model_status().loaded_in_memory);

  record_status_local_loaded("l", "CPU (ORT)", 8);
  // Taken before the error so the later comparison proves that a failure doesn't count as a use.
  // The device text has to survive the error as well.
  const auto used = active_model_status().last_used_ms;
  record_status_local_error("l", "bad");
  auto s = active_model_status();
  EXPECT_EQ(s.device, "CPU (ORT)");
  EXPECT_EQ(s.last_used_ms, used);
  EXPECT_FALSE(s.loaded_in_memory);
  EXPECT_EQ(s.last_error, "bad");

  record_vram_usage(100, 50, 20);
  // An idle unload clears the memory figure of this program and sets the flag, so the status
  // doesn't go on showing memory that was released.
  mark_models_idle_unloaded();
  s = active_model_status();
  EXPECT_EQ(s.zorv_vram_mb, 0u);
  EXPECT_TRUE(s.idle_unloaded);
  // Deactivating a model keeps the time of the last use.
  record_status_deactivated();
  EXPECT_EQ(active_model_status().last_used_ms, used);
  // On activation the device text comes from the chosen mode alone, before anything has run; the
  // engine later replaces it with the device really used.
  record_status_local_activated("x", ComputeMode::CudaFirst);
  EXPECT_EQ(active_model_status().device, "GPU first, CPU fallback");
  record_status_local_activated("x", ComputeMode::DirectMl);
  EXPECT_EQ(active_model_status().device, "CPU, DirectML is Windows-only");
  EXPECT_FALSE(active_model_status().idle_unloaded);
}

// ---------------------------------------------------------------- tokenizer

std::string tiny_tokenizer_json() {
  // The models are generated into a folder that lives only as long as this call, so the text is
  // returned by value. The check is an EXPECT because gtest's ASSERT macros need a function
  // returning void.
  TempDir t;
  EXPECT_EQ(test::make_tiny_models(t.path()), 0);
  return util::read_file(t.path() / "session" / "tokenizer.json").value();
}

// The static local runs the generator once, on first use, and later tests share the text. Callers
// that change it must work on their own copy.
const std::string& tokenizer_text() {
  static const std::string text = tiny_tokenizer_json();
  return text;
}

// Ids 2 and 3 open and close every encoded text and 1 marks an unknown word. Words are split into
// pieces, longest first: `bbb` gives 19 and then 20 twice, the form used inside a word. If the
// rest of a word has no piece, the whole word becomes a single 1, as with `zorvx`. Case and
// accents are dropped, and a Chinese character stands apart from the letters after it.
TEST(Tokenizer, WordPieceIdsOnHandCheckedTexts) {
  const auto tok = Tokenizer::from_json(tokenizer_text()).value();
  const std::pair<std::string, std::vector<std::uint32_t>> cases[] = {
      {"Hello, World!", {2, 5, 12, 6, 13, 3}},
      {"Caf\u00e9 NA\u00cfVE", {2, 8, 23, 3}},
      {"unbelievable", {2, 9, 10, 11, 3}},
      {"the zorvv", {2, 7, 28, 29, 3}},
      {"xyz hello", {2, 1, 5, 3}},
      {"bbb", {2, 19, 20, 20, 3}},
      {"tokens's", {2, 21, 22, 16, 17, 3}},
      {"\u4e2dgood", {2, 24, 26, 3}},
      {std::string("a\tb\0\n", 5), {2, 18, 19, 3}},
      {"[MASK] hello", {2, 4, 5, 3}},
      {"good-bad", {2, 26, 25, 27, 3}},
      {"zorvx", {2, 1, 3}},
      {"", {2, 3}},
  };
  // The masks are all ones because no padding is set; the empty text still yields its two marker
  // tokens.
  for (const auto& [text, ids] : cases) {
    const auto e = tok.encode(text, true).value();
    EXPECT_EQ(e.ids, ids) << text;
    EXPECT_EQ(e.attention_mask, std::vector<std::uint32_t>(ids.size(), 1)) << text;
  }
  EXPECT_EQ(tok.encode("hello", false)->ids, (std::vector<std::uint32_t>{5}));
}

TEST(Tokenizer, TruncationPairsAndPadding) {
  auto tok = Tokenizer::from_json(tokenizer_text()).value();
  // The limit includes the marker tokens: of 600 words 510 stay, at positions 1 to 510, between
  // the 2 at the front and the 3 at position 511.
  tok.set_truncation(TruncationParams{512});
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "hello ";
  const auto e = tok.encode(long_text, true).value();
  ASSERT_EQ(e.ids.size(), 512u);
  EXPECT_EQ(e.ids.front(), 2u);
  EXPECT_EQ(e.ids[510], 5u);
  EXPECT_EQ(e.ids.back(), 3u);

  const auto pair = tok.encode_pair("hello", "world", true).value();
  // The first text and its separator get type 0, the second text and its own separator type 1;
  // there is no second opening token.
  EXPECT_EQ(pair.ids, (std::vector<std::uint32_t>{2, 5, 3, 6, 3}));
  EXPECT_EQ(pair.type_ids, (std::vector<std::uint32_t>{0, 0, 0, 1, 1}));

  // A pair needs three marker tokens, which leaves 5 of the 8 places for words. Six and two words
  // are cut by shortening the longer side, so three and two remain.
  tok.set_truncation(TruncationParams{8});
  const auto cut = tok.encode_pair("hello hello hello hello hello hello", "world world", true);
  EXPECT_EQ(cut->ids, (std::vector<std::uint32_t>{2, 5, 5, 5, 3, 6, 6, 3}));

  // Truncation is switched off so only padding acts here. The batch is padded to its longest
  // member: three ids become four, with id 0 and mask 0 in the added place.
  tok.set_truncation(std::nullopt);
  tok.set_padding(PaddingParams{});
  const auto batch = tok.encode_batch({"hello", "hello world"}, true).value();
  EXPECT_EQ(batch[0].ids, (std::vector<std::uint32_t>{2, 5, 3, 0}));
  EXPECT_EQ(batch[0].attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 0}));
  EXPECT_EQ(batch[1].attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

TEST(Tokenizer, RejectsUnsupportedFiles) {
  EXPECT_FALSE(Tokenizer::from_json("not json"));
  auto j = Json::parse(tokenizer_text());
  // The type name has to appear in the error, so a user can see which kind of tokenizer file was
  // refused.
  j["model"]["type"] = "WordLevel";
  EXPECT_NE(Tokenizer::from_json(j.dump()).error().text().find("WordLevel"), std::string::npos);
}

// In byte-level BPE a text is handled as bytes, each shown as a printable character: a space
// appears as U+0120, and the two UTF-8 bytes of é as two letters that merge into id 27. Merges
// apply in the order listed: `h e`, `l l`, `ll o` and `he llo` build `hello`, id 14. Without a
// fitting merge, as in `hi`, the single letters remain.
TEST(Tokenizer, ByteLevelBpe) {
  const Json vocab = {{"<s>", 0}, {"<pad>", 1},      {"</s>", 2},    {"h", 3},
                      {"e", 4},   {"l", 5},          {"o", 6},       {"w", 7},
                      {"r", 8},   {"d", 9},          {"\u0120", 10}, {"he", 11},
                      {"ll", 12}, {"llo", 13},       {"hello", 14},  {"\u0120w", 15},
                      {"or", 16}, {"\u0120wor", 17}, {"ld", 18},     {"\u0120world", 19},
                      {"i", 20},  {"!", 21},         {"c", 22},      {"a", 23},
                      {"f", 24},  {"\u00c3", 25},    {"\u00a9", 26}, {"\u00c3\u00a9", 27}};
  Json j = {{"model",
             {{"type", "BPE"},
              {"vocab", vocab},
              {"merges",
               {"h e", "l l", "ll o", "he llo", "\u0120 w", "o r", "\u0120w or", "l d",
                "\u0120wor ld", "\u00c3 \u00a9"}}}},
            {"normalizer", nullptr},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
            {"post_processor",
             {{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}}}},
            {"added_tokens",
             Json::array({{{"id", 0}, {"content", "<s>"}}, {{"id", 2}, {"content", "</s>"}}})}};
  const auto tok = Tokenizer::from_json(j.dump()).value();
  const std::pair<std::string, std::vector<std::uint32_t>> cases[] = {
      {"hello world", {0, 14, 19, 2}},
      {"hi!", {0, 3, 20, 21, 2}},
      {"caf\u00e9", {0, 22, 23, 24, 27, 2}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(tok.encode(text, true)->ids, ids) << text;
  // RoBERTa pairs put two closing tokens between the texts, hence the 2 twice in a row, unlike the
  // single separator of the WordPiece pair above.
  EXPECT_EQ(tok.encode_pair("hello", "hi", true)->ids,
            (std::vector<std::uint32_t>{0, 14, 2, 2, 3, 20, 2}));
  // With the prefix a space is put before the first word. No merge joins it to `hello`, so it
  // stays a token of its own, id 10 before 14.
  j["pre_tokenizer"]["add_prefix_space"] = true;
  EXPECT_EQ(Tokenizer::from_json(j.dump())->encode("hello", false)->ids,
            (std::vector<std::uint32_t>{10, 14}));
}

TEST(Tokenizer, UnigramWithMetaspace) {
  const Json vocab = Json::parse(R"([["<unk>",0],["<s>",0],["</s>",0],["\u2581",-2],
      ["\u2581hello",-3],["\u2581he",-4],["llo",-4],["\u2581world",-3],["w",-5],["o",-5],
      ["r",-5],["l",-5],["d",-5],["\u2581wor",-6],["ld",-5],["x",-6]])");
  const Json j = {
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}}},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", Json::parse(R"([{"SpecialToken":{"id":"<s>","type_id":0}},
            {"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}])")},
        {"pair", Json::array()},
        {"special_tokens", Json::parse(R"({"<s>":{"id":"<s>","ids":[1],"tokens":["<s>"]},
            "</s>":{"id":"</s>","ids":[2],"tokens":["</s>"]}})")}}}};
  const auto tok = Tokenizer::from_json(j.dump()).value();
  // Unknown characters next to each other are joined into one id: `qq` gives a single 0 after the
  // word marker 3, not two.
  const std::pair<std::string, std::vector<std::uint32_t>> cases[] = {
      {"hello world", {1, 4, 7, 2}},
      {"helloq", {1, 4, 0, 2}},
      {"qq hello", {1, 3, 0, 4, 2}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(tok.encode(text, true)->ids, ids) << text;
}

// ---------------------------------------------------------------- local ONNX engine

// Builds the test models once per run and knows their weights.
class TinyModels : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite, so the costly generation isn't
  // repeated per test. Tests share the folder and must copy a model before changing its files.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(test::make_tiny_models(dir_->path()), 0);
    weights_ = new Json(Json::parse(util::read_file(dir_->path() / "weights.json").value()));
  }
  // If generation failed, `weights_` is still null, and deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete weights_;
    delete dir_;
  }
  static fs::path folder(const char* name) { return dir_->path() / name; }

  // tanh((word[id] + types[type]) . mix) for one position.
  static std::vector<double> hidden(std::uint32_t id, std::optional<std::uint32_t> type) {
    // `word` has one row per token id, and the row length sets the size of the vector.
    const auto& w = (*weights_)["word"][id];
    const auto& mix = (*weights_)["mix"];
    std::vector<double> x(w.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
      // Without a type the type row is left out entirely, which is what a model without that input
      // computes; type 0 still adds its own row.
      x[j] = w[j].get<double>() + (type ? (*weights_)["types"][*type][j].get<double>() : 0.0);
    }
    std::vector<double> out(x.size(), 0.0);
    for (std::size_t k = 0; k < out.size(); ++k) {
      for (std::size_t j = 0; j < x.size(); ++j) out[k] += x[j] * mix[j][k].get<double>();
      out[k] = std::tanh(out[k]);
    }
    return out;
  }

  // The expected sentence vector: the mean over all ids, markers included, scaled to length 1. The
  // ids must already be truncated and unpadded, as each one counts with equal weight and with type
  // 0.
  static std::vector<double> mean_normalised(const std::vector<std::uint32_t>& ids) {
    std::vector<double> sum(8, 0.0);
    for (auto id : ids) {
      const auto h = hidden(id, 0);
      for (std::size_t k = 0; k < 8; ++k) sum[k] += h[k] / static_cast<double>(ids.size());
    }
    // The length is summed up completely before the division, because dividing in the same loop
    // would mix old and scaled values.
    double norm = 0;
    for (double v : sum) norm += v * v;
    for (double& v : sum) v /= std::sqrt(norm);
    return sum;
  }

  static void expect_near(const Vector& got, const std::vector<double>& want) {
    // A size mismatch has to end the helper before the loop, which indexes `want` by the size of
    // `got`. The tolerance covers the engine's float results against double arithmetic here.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-5) << k;
  }

  static TempDir* dir_;
  static Json* weights_;
};

// Static data members that are not inline need one definition outside the class; they stay null
// until the suite is set up.
TempDir* TinyModels::dir_ = nullptr;
Json* TinyModels::weights_ = nullptr;

double norm_of(const Vector& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST_F(TinyModels, FoldersAreDetected) {
  // Both generated layouts, with their differing inputs and outputs, have to pass the same folder
  // checks that real models go through.
  EXPECT_TRUE(has_embed_model_files(folder("session")));
  EXPECT_TRUE(has_local_embed_model(dir_->path()));
  EXPECT_EQ(find_onnx_model_file(folder("packed")).value(), folder("packed") / "model.onnx");
}

TEST_F(TinyModels, SessionEngineMeanPoolsUnderTheMask) {
  const LocalModelConfig cfg{folder("session"), std::nullopt, ComputeMode::CpuOnly};
  std::string long_text;
  // Far over the limit of 512 ids, so this text is truncated while the other two are padded, all
  // in one batch.
  for (int i = 0; i < 600; ++i) long_text += "hello ";
  const std::vector<std::string> texts = {"hello world", "the", long_text};
  const auto batch = run_local_onnx_embedding(cfg, texts).value();
  ASSERT_EQ(batch.size(), 3u);
  for (const auto& v : batch) {
    EXPECT_EQ(v.size(), 8u);
    EXPECT_NEAR(norm_of(v), 1.0, 1e-5);
  }
  // The results must come back in input order even if the engine arranges texts differently inside
  // a batch.
  expect_near(batch[0], mean_normalised({2, 5, 6, 3}));
  expect_near(batch[1], mean_normalised({2, 7, 3}));
  // Spells out the truncated ids: 2, then 510 times the id of `hello`, then 3, which makes 512.
  std::vector<std::uint32_t> cut = {2};
  cut.insert(cut.end(), 510, 5);
  cut.push_back(3);
  expect_near(batch[2], mean_normalised(cut));
  // Padding rows of the short texts must not leak into their means.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto single = run_local_onnx_embedding(cfg, {texts[i]}).value();
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(single[0][k], batch[i][k], 1e-5);
  }
  // The engine run itself updates the shared status, with the dimension taken from the model's
  // real output.
  const auto s = active_model_status();
  EXPECT_EQ(s.mode, "local_path");
  EXPECT_EQ(s.model_name, folder("session").string());
  EXPECT_EQ(s.device, "CPU (ORT)");
  EXPECT_EQ(s.vector_dim, 8u);
}

TEST_F(TinyModels, PackedEngineTakesTheFirstToken) {
  const LocalModelConfig cfg{folder("packed"), std::nullopt, ComputeMode::CpuOnly};
  const auto v = run_local_onnx_embedding(cfg, {"hello world", "the"}).value();
  // This engine uses the vector of the first token, id 2 in both texts, and passes no token types.
  // The tiny model computes each position by itself, so different texts give the same vector, and
  // any averaging would show up as a difference.
  auto cls = hidden(2, std::nullopt);
  double norm = 0;
  for (double x : cls) norm += x * x;
  // The small addend keeps the divisor above zero; its effect is far below the tolerance of the
  // comparison.
  for (double& x : cls) x /= std::sqrt(norm) + 1e-12;
  expect_near(v[0], cls);
  expect_near(v[1], cls);
  EXPECT_EQ(active_model_status().device, std::string("CPU ") + std::string(kEmbedLibraryTag));
}

TEST_F(TinyModels, GpuModesRunOnTheCpuProviderHere) {
  // Asking for the GPU first must still succeed when no such provider is available, and the status
  // has to say that the CPU was used.
  const LocalModelConfig cfg{folder("session"), std::nullopt, ComputeMode::CudaFirst};
  ASSERT_TRUE(run_local_onnx_embedding(cfg, {"hello"}));
  EXPECT_EQ(active_model_status().device, "CPU, no GPU provider (ORT)");
}

TEST_F(TinyModels, CacheIsReusedAndAFailedBuildKeepsIt) {
  TempDir t;
  // A private copy, because the test removes files that the rest of the suite still needs.
  fs::copy(folder("session"), t.path() / "m", fs::copy_options::recursive);
  const LocalModelConfig good{t.path() / "m", std::nullopt, ComputeMode::CpuOnly};
  const auto first = run_local_onnx_embedding(good, {"hello"}).value();
  fs::remove(t.path() / "m" / "model.onnx_data");  // a rebuild could not load it now
  // Exact equality shows that the engine built by the first call served again, since its weight
  // file is gone.
  EXPECT_EQ(run_local_onnx_embedding(good, {"hello"}).value(), first);

  fs::copy(folder("session"), t.path() / "broken", fs::copy_options::recursive);
  fs::remove(t.path() / "broken" / "tokenizer.json");
  const LocalModelConfig broken{t.path() / "broken", std::nullopt, ComputeMode::CpuOnly};
  // The failed build must leave the earlier engine in the cache; if the old entry were dropped
  // before the new one was ready, the next call on `good` would fail for lack of its weights.
  EXPECT_EQ(run_local_onnx_embedding(broken, {"hello"}).error().message(),
            "Model error: Missing tokenizer.json in '" + (t.path() / "broken").string() + "'");
  EXPECT_EQ(run_local_onnx_embedding(good, {"hello"}).value(), first);
  // After the forced unload the cache is empty and the status says so, so the last call has to
  // load from disk and fails.
  EXPECT_TRUE(unload_idle_models(0, true));
  EXPECT_FALSE(local_embed_cache_loaded());
  EXPECT_TRUE(active_model_status().idle_unloaded);
  EXPECT_FALSE(run_local_onnx_embedding(good, {"hello"}));  // reload needs the removed weights
}

TEST_F(TinyModels, EngineErrors) {
  EXPECT_EQ(run_local_onnx_embedding(LocalModelConfig{}, {"x"}).error().message(),
            "Model error: LocalPath mode selected but no embed_path configured");
  TempDir t;
  fs::copy(folder("packed"), t.path() / "m", fs::copy_options::recursive);
  // This engine takes its length limit from `model_max_length`, so an absent file is reported as a
  // missing field.
  fs::remove(t.path() / "m" / "tokenizer_config.json");
  const auto err =
      run_local_onnx_embedding({t.path() / "m", std::nullopt, ComputeMode::CpuOnly}, {"x"});
  EXPECT_NE(err.error().text().find(
                "tokenizer_config.json is missing a numeric `model_max_length` field"),
            std::string::npos);
}

using zorv::testing::holds_posix_lock;

// The runtime is handed the model's bytes and its external data, read through the guard: a
// data file that is a link of a database is refused unopened, so the process keeps its locks,
// and a model naming data outside its folder is refused.
TEST_F(TinyModels, ExternalDataIsReadThroughTheGuard) {
  TempDir home;
  const fs::path db = home.path() / "shared.db";
  { std::ofstream(db) << std::string(4096, '\0'); }
  // Registers the file as a database. It was written and closed before that, and above all before
  // the lock below is taken.
  const util::DatabaseFileClaim claim(db);
  const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // POSIX record locks belong to the process, and closing any descriptor of the file drops them
  // all. A lock held on one byte therefore reveals whether the loader opened and closed the file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 1024;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  // Shows that the probe sees the lock now; otherwise the later check could not tell a lost lock
  // from one never taken.
  ASSERT_TRUE(holds_posix_lock(db));

  TempDir t;
  const fs::path m = t.path() / "m";
  fs::copy(folder("session"), m, fs::copy_options::recursive);
  fs::remove(m / "model.onnx_data");
  // A hard link has another path but is the same file on disk, so comparing paths alone would not
  // recognise the database.
  fs::create_hard_link(db, m / "model.onnx_data");
  const auto refused = run_local_onnx_embedding({m, std::nullopt, ComputeMode::CpuOnly}, {"hello"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(
                "'" + (m / "model.onnx_data").string() +
                "' is a database of this Zorv home; it is read through SQLite only"),
            std::string::npos)
      << refused.error().message();
  // This has to run before the test closes its own descriptor, which drops the lock too.
  EXPECT_TRUE(holds_posix_lock(db)) << "a descriptor of the database was closed";
  ::close(fd);

  // The same folder with its own data file loads, its data handed over in memory.
  fs::remove(m / "model.onnx_data");
  // The link is removed first and a real copy put in its place, so the refusal is shown to depend
  // on the file and not on the folder.
  fs::copy_file(folder("session") / "model.onnx_data", m / "model.onnx_data");
  EXPECT_TRUE(run_local_onnx_embedding({m, std::nullopt, ComputeMode::CpuOnly}, {"hello"}));
}

// A length-delimited protobuf field.
std::string field(int number, std::string_view bytes) {
  // The tag is the field number shifted by three bits plus wire type 2, which stands for
  // length-delimited.
  std::string out(1, static_cast<char>(number << 3 | 2));
  // From 16 on the tag needs more than seven bits and takes two bytes. Number 25 gives 202,
  // written as CA 01. Two bytes are enough for numbers below 2048.
  if (number >= 16)
    out = {static_cast<char>((number << 3 | 2) | 0x80), static_cast<char>(number >> 4)};
  // The length is written seven bits at a time, lowest first, with the top bit set while more
  // follow: 300 becomes AC 02. The loop tests at its end, so an empty payload still writes its one
  // zero byte.
  for (std::size_t n = bytes.size();; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    if (n <= 0x7F) break;
  }
  out.append(bytes);
  return out;
}

// A tensor whose data lies in `location`, as onnx.proto encodes its external_data entry.
std::string external_tensor(std::string_view location) {
  // An external data entry is a key and value pair; only the location is given here, the least a
  // tensor needs to name a file.
  return field(13, field(1, "location") + field(2, location));
}

TEST(OnnxExternalData, EveryPlaceATensorCanNameAFile) {
  // graph.initializer, graph.node.attribute.t, attribute.g (a subgraph's initializer), a
  // sparse initializer's values, a function's node attribute; one name twice.
  const std::string subgraph = field(5, external_tensor("sub.bin"));
  // One attribute carries both a tensor and a whole subgraph, so the walk must descend into both.
  const std::string node = field(5, field(5, external_tensor("attr.bin")) + field(6, subgraph));
  // The repeated name comes last and the result lists it once, at its first place; the expected
  // order is the order in which names are met.
  const std::string graph = field(5, external_tensor("model.onnx_data")) + field(1, node) +
                            field(15, field(1, external_tensor("sparse.bin"))) +
                            field(5, external_tensor("model.onnx_data"));
  const std::string function = field(7, field(5, field(5, external_tensor("fn.bin"))));
  // The two leading bytes are a varint field with number 1, which the walk has to step over to
  // reach the graph.
  const std::string model = std::string("\x08\x07") + field(7, graph) + field(25, function);
  EXPECT_EQ(
      onnx_external_data_locations(model).value(),
      (std::vector<std::string>{"model.onnx_data", "attr.bin", "sub.bin", "sparse.bin", "fn.bin"}));
  // Zero bytes are a valid message without fields, so the result is an empty list and not an
  // error.
  EXPECT_EQ(onnx_external_data_locations("").value(), std::vector<std::string>{});
  // Cut after nine bytes, the graph's length prefix promises more data than is there, which has to
  // be reported rather than read past.
  EXPECT_EQ(onnx_external_data_locations(field(7, graph).substr(0, 9)).error().message(),
            "Model error: the model file is not a well-formed ONNX model");
}

// A varint protobuf field.
std::string varint_field(int number, std::uint64_t value) {
  // Wire type 0 is the bare shifted number. The tag is a single byte, so this helper holds only
  // for field numbers below 16.
  std::string out(1, static_cast<char>(number << 3));
  // The same base-128 coding as the lengths above; a value of 0 still writes one byte.
  for (;; value >>= 7) {
    out.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
    if (value <= 0x7F) break;
  }
  return out;
}

// Each key takes its own field 13, so a tensor with a location, an offset and a length repeats the
// field.
std::string entry(std::string_view key, std::string_view value) {
  return field(13, field(1, key) + field(2, value));
}

TEST(OnnxExternalData, TensorsDeclareTheirRanges) {
  // 3 x 4 floats without a length; packed dims of int64 with a larger length; a length below
  // what the shape needs; 5 four-bit ints (3 bytes).
  const std::string a = varint_field(1, 3) + varint_field(1, 4) + varint_field(2, 1) +
                        entry("location", "w.bin") + entry("offset", "64");
  // Here the dimensions come packed in one field: 2 x 2 int64 values need 32 bytes, and the larger
  // declared length of 100 is kept.
  const std::string b = field(1, "\x02\x02") + varint_field(2, 7) + entry("location", "w.bin") +
                        entry("length", "100");
  const std::string c =
      varint_field(1, 8) + varint_field(2, 1) + entry("location", "x.bin") + entry("length", "4");
  const std::string d = varint_field(1, 5) + varint_field(2, 22) + entry("location", "x.bin");
  const std::string graph = field(5, a) + field(5, b) + field(5, c) + field(5, d);
  const std::string model = std::string("\x08\x07") + field(7, graph);
  // The length is the larger of the declared one and what the shape needs: 3 x 4 x 4 = 48 with
  // none declared, 100 over 32, 32 over a declared 4, and 5 x 4 bits rounded up to 3 bytes. An
  // offset that isn't given counts as 0.
  EXPECT_EQ(onnx_external_tensors(model).value(),
            (std::vector<ExternalTensorData>{
                {"w.bin", 64, 48}, {"w.bin", 0, 100}, {"x.bin", 0, 32}, {"x.bin", 0, 3}}));
  EXPECT_EQ(onnx_external_data_locations(model).value(),
            (std::vector<std::string>{"w.bin", "x.bin"}));
  // A shape too large for 64 bits saturates; an offset that is no number is malformed.
  const std::string huge = varint_field(1, std::uint64_t{1} << 62) + varint_field(1, 16) +
                           varint_field(2, 1) + entry("location", "w.bin");
  // The shape is 2^62 times 16, which wraps to 0 in 64 bits. A wrapped size would look tiny to the
  // limits applied later, so the largest value is returned.
  EXPECT_EQ(onnx_external_tensors(std::string("\x08\x07") + field(7, field(5, huge)))
                .value()
                .at(0)
                .length,
            std::numeric_limits<std::uint64_t>::max());
  // Text after the digits makes the offset invalid; reading it as 12 would point at the wrong
  // bytes.
  const std::string bad = entry("location", "w.bin") + entry("offset", "12x");
  EXPECT_FALSE(onnx_external_tensors(field(7, field(5, bad))));
  // Zeros, such as a sparse tail, are no field: the walk stops at once.
  EXPECT_FALSE(onnx_external_tensors(model + std::string(64, '\0')));
}

// A model file costs what its tensors declare: a data file with a sparse tail loads (only the
// tensors' ranges are read), a model declaring more data than the machine's memory or a
// range past its data file's end is refused before the runtime sees it.
TEST_F(TinyModels, ModelCostsWhatItsTensorsDeclare) {
  TempDir t;
  const fs::path tail = t.path() / "tail";
  fs::copy(folder("session"), tail, fs::copy_options::recursive);
  const auto data_size = fs::file_size(tail / "model.onnx_data");
  // Growing the file adds 2 GiB that read as zeros and, on file systems with sparse files, take up
  // no disk space. No tensor refers to them.
  fs::resize_file(tail / "model.onnx_data", data_size + (std::uint64_t{2} << 30));
  const auto plain =
      run_local_onnx_embedding({folder("session"), std::nullopt, ComputeMode::CpuOnly}, {"hello"});
  const auto grown =
      run_local_onnx_embedding({tail, std::nullopt, ComputeMode::CpuOnly}, {"hello"});
  // The message comes from the run that failed: if the grown one succeeded, it was the plain one.
  ASSERT_TRUE(plain && grown) << (grown ? plain.error().message() : grown.error().message());
  EXPECT_EQ(*plain, *grown);

  // Builds a model with one tensor of 8 floats, so it needs 32 bytes whatever length is declared;
  // offset and length are passed as text because that is how the entries store them.
  const auto tensor = [](std::string_view offset, std::string_view length) {
    const std::string body = varint_field(1, 8) + varint_field(2, 1) + field(8, "big") +
                             entry("location", "model.onnx_data") + entry("offset", offset) +
                             entry("length", length) + varint_field(14, 1);
    return std::string("\x08\x07") + field(7, field(5, body));
  };
  // Starts 16 bytes before the end and asks for 64, so the range runs 48 bytes too far.
  const std::string past_end = std::to_string(data_size - 16);
  // The first row declares 2^50 bytes, which the memory limit refuses. The last declares length 0
  // but starts one byte past the end, so an empty length doesn't excuse a bad offset.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"declares more than memory", tensor("0", std::to_string(std::uint64_t{1} << 50)),
       "more than this machine's"},
      {"past the data's end", tensor(past_end, "64"),
       "a tensor's data (offset " + past_end + ", 64 bytes) lie past the end of " +
           "'model.onnx_data' (" + std::to_string(data_size) + " bytes)"},
      {"offset past the end", tensor(std::to_string(data_size + 1), "0"), "lie past the end"},
  };
  for (const auto& [name, model, want] : cases) {
    SCOPED_TRACE(name);
    // The case name doubles as the folder name, so names have to differ and be valid file names.
    const fs::path m = t.path() / name;
    fs::copy(folder("session"), m, fs::copy_options::recursive);
    { std::ofstream(m / "model.onnx", std::ios::binary | std::ios::trunc) << model; }
    const auto refused = run_local_onnx_embedding({m, std::nullopt, ComputeMode::CpuOnly}, {"x"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(want), std::string::npos) << refused.error().message();
  }
}

// A configured size is held between 16 and 1024. Size 0 means automatic: the CPU results fit eight
// per unit of the last argument, kept between 32 and 192, so 2 gives 32, 12 gives 96 and 32 gives
// 192. `DirectMl` gets 512 here.
TEST(LocalBatchSize, PublishedAndAutomatic) {
  EXPECT_EQ(embed_batch_size_for(8, ComputeMode::CpuOnly, 4), 16u);
  EXPECT_EQ(embed_batch_size_for(4000, ComputeMode::CpuOnly, 4), 1024u);
  EXPECT_EQ(embed_batch_size_for(0, ComputeMode::CpuOnly, 2), 32u);
  EXPECT_EQ(embed_batch_size_for(0, ComputeMode::CpuOnly, 12), 96u);
  EXPECT_EQ(embed_batch_size_for(0, ComputeMode::CpuOnly, 32), 192u);
  EXPECT_EQ(embed_batch_size_for(0, ComputeMode::DirectMl, 32), 512u);
}

// ---------------------------------------------------------------- embedding dispatch

ModelConfig api_config(const std::string& url, const std::string& model,
                       ApiProviderHint hint = ApiProviderHint::Auto) {
  // No key, no environment name and no rerank model, with reranking enabled; tests fill in what
  // they need through the mode.
  return ModelConfig{
      ApiModelConfig{url, std::nullopt, std::nullopt, model, std::nullopt, std::nullopt, hint},
      std::nullopt, true};
}

Json last_request(const test::StubServer& stub) {
  // The stub returns the last request it recorded. Asking for it is not recorded itself, so a test
  // may call this several times for one request.
  return Json::parse(platform::http_get(stub.url("/last"), std::chrono::seconds(2))->body);
}

TEST(EmbedDispatch, EmptyInputAndNoModelMode) {
  reset_active_model_status_for_tests();
  const auto e = new_embedder(ModelConfig{}).value();
  // The result has two layers: an error, or success that may hold no vectors. Empty input gives
  // success with an empty list and must not count as a use of the model.
  EXPECT_EQ(embed_texts(e, {})->value().size(), 0u);
  EXPECT_EQ(active_model_status().last_used_ms, 0u);
  // Without a model the call succeeds but holds no value, which tells the caller to do without
  // embeddings. This one does set the time of last use.
  const auto none = embed_texts(e, {"q"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(active_model_status().model_name, "SQLite FTS5 BM25");
  EXPECT_NE(active_model_status().last_used_ms, 0u);
}

// Trailing slashes are dropped and a base ending in `/v1` isn't given a second one. The match is
// by exact case, so `/V1` is treated as an ordinary path. An explicit `/v1` selects the
// OpenAI-style route even on the Ollama port.
TEST(EmbedDispatch, EndpointUrls) {
  const std::tuple<const char*, ApiProviderHint, const char*> cases[] = {
      {"http://localhost:11434/", ApiProviderHint::Auto, "http://localhost:11434/api/embed"},
      {"http://localhost:11434/v1", ApiProviderHint::Auto, "http://localhost:11434/v1/embeddings"},
      {"http://127.0.0.1:8080/v1///", ApiProviderHint::Auto, "http://127.0.0.1:8080/v1/embeddings"},
      {"http://127.0.0.1:1234", ApiProviderHint::LmStudio, "http://127.0.0.1:1234/v1/embeddings"},
      {"http://h:1/V1", ApiProviderHint::Auto, "http://h:1/V1/v1/embeddings"},
      {"http://h:1", ApiProviderHint::Ollama, "http://h:1/api/embed"},
  };
  for (const auto& [url, hint, want] : cases) {
    EXPECT_EQ(embed_endpoint_url(std::get<ApiModelConfig>(api_config(url, "m", hint).mode)), want);
  }
  EXPECT_EQ(rerank_endpoint_url("http://h:1/v1/"), "http://h:1/v1/rerank");
  EXPECT_EQ(rerank_endpoint_url("http://h:1///"), "http://h:1/v1/rerank");
  EXPECT_EQ(rerank_endpoint_url("http://h:1/api/v1"), "http://h:1/api/v1/rerank");
}

// A key of blanks counts as not set and the environment variable is used instead. A real stored
// key wins and keeps its surrounding spaces. An unset variable yields no key at all, not an empty
// one.
TEST(EmbedDispatch, ApiKeyResolution) {
  const test::ScopedEnv key("ZORV_TEST_EMBED_KEY", "from-env");
  ApiModelConfig api{"u", "   ", std::string("ZORV_TEST_EMBED_KEY"), "m", {}, {}, {}};
  EXPECT_EQ(resolve_api_key(api), "from-env");
  api.api_key = " stored ";
  EXPECT_EQ(resolve_api_key(api), " stored ");
  api.api_key.reset();
  api.api_key_env = "ZORV_TEST_EMBED_KEY_UNSET";
  EXPECT_FALSE(resolve_api_key(api));
}

TEST(EmbedDispatch, RemoteEndpointRepliesMatchedByIndex) {
  test::StubServer stub;
  const std::vector<std::string> texts = {"a", "bbb", "cc"};
  auto cfg = api_config(stub.url("/v1/"), "ok");
  std::get<ApiModelConfig>(cfg.mode).api_key = "k-123";
  const auto vectors = embed_texts(new_embedder(cfg).value(), texts).value().value();
  ASSERT_EQ(vectors.size(), 3u);
  // The stub's vectors hold the text length, the index and 1, so a reply assigned to the wrong
  // input would show.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vectors[i],
              (Vector{static_cast<float>(texts[i].size()), static_cast<float>(i), 1.0F}));
  }
  auto last = last_request(stub);
  EXPECT_EQ(last["path"], "/v1/embeddings");
  EXPECT_EQ(last["authorization"], "Bearer k-123");
  EXPECT_EQ(last["content_type"], "application/json");
  // The body is compared as text, which fixes the key order as well as the values.
  EXPECT_EQ(last["body"], R"({"model":"ok","input":["a","bbb","cc"]})");
  EXPECT_EQ(active_model_status().device, "API");
  EXPECT_EQ(active_model_status().vector_dim, 3u);

  // A reply without indices falls back to the order of its entries. With no key configured the
  // authorization header must be missing, not empty.
  const auto plain = embed_texts(new_embedder(api_config(stub.url(), "noindex")).value(), texts);
  EXPECT_EQ(plain->value()[2], (Vector{2.0F, 2.0F, 1.0F}));
  EXPECT_TRUE(last_request(stub)["authorization"].is_null());

  const auto ollama = embed_texts(
      new_embedder(api_config(stub.url("/x"), "ok", ApiProviderHint::Ollama)).value(), texts);
  EXPECT_EQ(ollama->value()[1], (Vector{3.0F, 1.0F, 1.0F}));
  EXPECT_EQ(last_request(stub)["path"], "/x/api/embed");
}

TEST(EmbedDispatch, RemoteEndpointFailures) {
  test::StubServer stub;
  const std::vector<std::string> texts = {"a", "b"};
  // The kind separates two sorts of failure: `Model` for a reply that arrived but reports an error
  // or doesn't fit the inputs, `Http` for one that couldn't be decoded or didn't arrive.
  const std::tuple<const char*, CoreError::Kind, const char*> cases[] = {
      {"short", CoreError::Kind::Model, "Embedding reply holds 1 vectors for 2 inputs"},
      {"oob", CoreError::Kind::Model, "out of range"},
      {"http401", CoreError::Kind::Model, "Embedding API returned 401 Unauthorized: unauthorized"},
      {"garbage", CoreError::Kind::Http, "error decoding response body"},
  };
  for (const auto& [model, kind, text] : cases) {
    const auto r = embed_texts(new_embedder(api_config(stub.url(), model)).value(), texts);
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().kind(), kind) << model;
    EXPECT_NE(r.error().text().find(text), std::string::npos) << r.error().message();
    // Each failure must also reach the status, with the same full message the caller gets.
    EXPECT_EQ(active_model_status().last_error, r.error().message());
  }
  // A short timeout keeps the test quick; running out of time counts as a transport error, like
  // the refused connection below.
  const auto slow = embed_texts(
      new_embedder_with_timeout(api_config(stub.url(), "slow"), std::chrono::milliseconds(300))
          .value(),
      texts);
  EXPECT_EQ(slow.error().kind(), CoreError::Kind::Http);
  const auto refused =
      embed_texts(new_embedder(api_config("http://127.0.0.1:1", "ok")).value(), texts);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Http);
}

TEST(EmbedDispatch, LocalModelNameFallsBackForInvalidUtf8) {
  TempDir t;
  const ModelConfig cfg{LocalModelConfig{t.path() / "bad\xff", std::nullopt, ComputeMode::CpuOnly},
                        std::nullopt, false};
  // Embedding fails because the folder doesn't exist, but the status still needs a model name that
  // can be written as JSON, hence the fixed replacement.
  EXPECT_FALSE(embed_texts(new_embedder(cfg).value(), {"x"}));
  EXPECT_EQ(active_model_status().model_name, "local-model");
}

// ---------------------------------------------------------------- model servers

class ModelServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // `getenv` returns null for an unset variable, which must not be used to build a string. The
    // values are copied because `setenv` may invalidate the returned pointers.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);  // no model runtime in a profile folder
    // `exec` replaces the shell with Python, so the pid seen by the launcher is that of the server
    // itself and signals reach it directly.
    test::write_text(bin_.path() / "llama-server",
                     "#!/bin/sh\nexec " + std::string(test::kPython) + " " +
                         (test::kFixtures / "stub_model_server.py").string() + " \"$@\"\n");
    fs::permissions(bin_.path() / "llama-server", fs::perms::owner_all);
    test::write_text(model_.path() / "tiny-q4_k_m.gguf", "GGUF");
  }
  // The servers are stopped first, while the temporary folders they were started from still exist;
  // those members are destroyed only after this method.
  void TearDown() override {
    (void)stop_llama_servers();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  // The stub's folder goes in front, so it wins over an installed `llama-server`. Tests call this
  // themselves, which leaves others free to run without a runtime.
  void put_stub_on_path() { ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1); }

  TempDir home_, bin_, model_;
  std::string old_path_, old_home_;
};

TEST_F(ModelServers, MissingRuntimeIsReported) {
  ::setenv("PATH", "/nonexistent", 1);
  // Both the search path and the home folder hold no runtime here, so the result doesn't depend on
  // what the machine has installed.
  const ModelConfig cfg{LocalModelConfig{model_.path(), std::nullopt, ComputeMode::CpuOnly},
                        std::nullopt, false};
  const auto r = embed_texts(new_embedder(cfg).value(), {"x"});
  EXPECT_EQ(r.error().message(),
            "Model error: Local GGUF runtime (`llama-server`) is not installed yet; click Download "
            "Runtime in Settings -> AI Models or switch to API mode");
  EXPECT_EQ(active_model_status().last_error, r.error().message());
}

TEST_F(ModelServers, GgufFolderIsServedAndTheServerReused) {
  put_stub_on_path();
  EXPECT_EQ(find_llama_server_binary(std::nullopt), bin_.path() / "llama-server");
  const ModelConfig cfg{LocalModelConfig{model_.path(), std::nullopt, ComputeMode::CpuOnly},
                        std::nullopt, false};
  const auto e = new_embedder(cfg).value();
  const auto v = embed_texts(e, {"abc", "d"}).value().value();
  EXPECT_EQ(v[0], (Vector{3.0F, 0.0F, 1.0F}));
  // The label tells how the call was served: the one that starts the server says fallback, the
  // next one, which reuses it, says plain CPU.
  EXPECT_EQ(active_model_status().device, "GGUF CPU Fallback (llama-server)");
  const auto port = embed_llama_servers().server->port;
  ASSERT_TRUE(embed_texts(e, {"abc"}));
  EXPECT_EQ(active_model_status().device, "GGUF CPU (llama-server)");
  // An unchanged port shows that the second call went to the same server.
  EXPECT_EQ(embed_llama_servers().server->port, port);

  // Without the second flag a limit of 0 unloads nothing; with it the server is stopped at once.
  // The later stop returns false because nothing is left to stop.
  EXPECT_FALSE(unload_idle_models(0, false));
  EXPECT_TRUE(unload_idle_models(0, true));
  EXPECT_FALSE(embed_llama_servers().server);
  EXPECT_TRUE(active_model_status().idle_unloaded);
  EXPECT_FALSE(stop_llama_servers());
}

TEST_F(ModelServers, KeyChangeOrCrashStartsAFreshServer) {
  put_stub_on_path();
  const fs::path weight = model_.path() / "tiny-q4_k_m.gguf";
  // A server is reused as long as slot, weight and options stay the same; the last two flags take
  // part in this test as the options that vary.
  const auto gpu = ensure_llama_server(embed_llama_servers(), weight, std::nullopt, true, false);
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->device_label, "GGUF GPU (llama-server)");
  const auto reused = ensure_llama_server(embed_llama_servers(), weight, std::nullopt, true, false);
  EXPECT_EQ(reused->port, gpu->port);
  EXPECT_EQ(reused->device_label, "GGUF GPU (llama-server)");
  const auto first_pid = embed_llama_servers().server->pid;
  // A running server's pid is in the process-wide child list, and it has to leave that list when
  // the server is replaced.
  auto tracked = core::tracked_child_pids();
  EXPECT_NE(std::find(tracked.begin(), tracked.end(), first_pid), tracked.end());

  ::kill(static_cast<pid_t>(first_pid), SIGKILL);
  // Gives the kernel time to end the killed process, so the next call meets a dead server instead
  // of one still shutting down.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(ensure_llama_server(embed_llama_servers(), weight, std::nullopt, true, false));
  const auto second_pid = embed_llama_servers().server->pid;
  // The same arguments after a crash must yield a new process and not the stale entry.
  EXPECT_NE(second_pid, first_pid);

  // The vision slot is independent: starting a server in it leaves the embedding server alone, and
  // the restart below leaves the vision server running.
  ASSERT_TRUE(ensure_llama_server(vision_llama_servers(), weight, std::nullopt, false, true));
  // Only the last flag differs from the running embedding server, and that is enough to stop it
  // and start another.
  const auto cpu = ensure_llama_server(embed_llama_servers(), weight, std::nullopt, true, true);
  EXPECT_EQ(cpu->device_label, "GGUF CPU Fallback (llama-server)");
  tracked = core::tracked_child_pids();
  EXPECT_EQ(std::find(tracked.begin(), tracked.end(), second_pid), tracked.end());
  EXPECT_TRUE(vision_llama_servers().server);
  // One call ends the servers of both slots.
  EXPECT_TRUE(stop_llama_servers());
  EXPECT_FALSE(vision_llama_servers().server);
}

// ---------------------------------------------------------------- reranking

TEST(Rerank, LexicalTermsAndScores) {
  // Terms shorter than two bytes are dropped, so `a` and `x` go, while é stays because it takes
  // two bytes in UTF-8. The hyphen and the comma separate terms.
  EXPECT_EQ(lexical_terms("A Rust-lang café, x 42 é"),
            (std::set<std::string>{"rust", "lang", "café", "42", "é"}));
  const auto hits = lexical_rerank("rust lang", {"nothing", "lang only", "rust and lang"});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].first, 2u);
  // Two of two query terms match: 1 / (1/2 + 60) is about 0.0165, plus 1.0 for the full share, so
  // about 1.0165. Documents without a match score exactly 0 and come last.
  EXPECT_FLOAT_EQ(hits[0].second, 1.0F / ((1.0F / 2.0F) + 60.0F) + 1.0F);
  EXPECT_EQ(hits[1].first, 1u);
  EXPECT_EQ(hits[2].first, 0u);
  EXPECT_EQ(hits[2].second, 0.0F);
  // A query without usable terms scores everything 0 and keeps the input order instead of
  // returning nothing.
  const auto none = lexical_rerank("a !", {"x", "y"});
  EXPECT_EQ(none, (std::vector<RerankHit>{{0, 0.0F}, {1, 0.0F}}));
}

TEST(Rerank, LexicalTermsOfMixedText) {
  struct Case {
    const char* text;
    std::set<std::string> terms;
  };
  // Letters outside ASCII join a term but keep their case. The bytes literal is split in two
  // because a hex escape takes in all hex digits that follow, so `\xfeAB` would be read as one
  // escape.
  const Case cases[] = {
      {"ABC_def x9Y", {"abc", "def", "x9y"}},
      {"--Zed42--", {"zed42"}},
      {"naïve ÉTÉ café", {"naïve", "ÉtÉ", "café"}},  // only ASCII capitals are lowered
      {"Ünïcode-MIXED日本語 x", {"Ünïcode", "mixed日本語"}},
      {"a1 ① 7 Ⅻ", {"a1", "①", "Ⅻ"}},
      {"\xff\xfe"
       "AB\xc3",
       {"ab"}},  // bytes that are not UTF-8 separate terms
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_terms(c.text), c.terms) << c.text;
}

TEST(Rerank, RoadChoiceAndApiFallbacks) {
  test::StubServer stub;
  const std::vector<std::string> docs = {"alpha", "beta gamma", "gamma"};
  auto cfg = api_config(stub.url("/v1"), "ok");
  // A reference into `cfg.mode`, so later changes reach each new reranker. It would dangle if the
  // mode were set to another alternative.
  auto& api = std::get<ApiModelConfig>(cfg.mode);
  // With no documents the result is empty, and no rerank model needs to be configured for that.
  EXPECT_TRUE(rerank_candidates(new_reranker(cfg).value(), "gamma", {}).empty());

  api.rerank_model = "ok";
  const auto hits = rerank_candidates(new_reranker(cfg).value(), "gamma", docs);
  // The stub scores by position and puts `alpha` first, whereas the lexical ranking puts it last
  // for the query `gamma`, so the two ways can't be mistaken for each other.
  EXPECT_EQ(hits, (std::vector<RerankHit>{{0, 1.0F}, {1, 0.5F}, {2, 1.0F / 3.0F}}));
  EXPECT_EQ(last_request(stub)["body"],
            R"({"documents":["alpha","beta gamma","gamma"],"model":"ok","query":"gamma"})");
  EXPECT_EQ(last_request(stub)["path"], "/v1/rerank");

  const auto lexical = lexical_rerank("gamma", docs);
  // A failed rerank request never surfaces as an error: a server error, an unreadable reply and a
  // timeout all end in the lexical order.
  for (const char* model : {"http500", "garbage"}) {
    api.rerank_model = model;
    EXPECT_EQ(rerank_candidates(new_reranker(cfg).value(), "gamma", docs), lexical) << model;
  }
  api.rerank_model = "slow";
  EXPECT_EQ(
      rerank_candidates(new_reranker_with_timeout(cfg, std::chrono::milliseconds(300)).value(),
                        "gamma", docs),
      lexical);
  // Switching reranking off still ranks, but lexically; the model name `slow` is still set at this
  // point and must not matter.
  cfg.rerank_enabled = false;
  EXPECT_EQ(rerank_candidates(new_reranker(cfg).value(), "gamma", docs), lexical);
}

TEST_F(TinyModels, LocalCrossEncoderScoresPairs) {
  const LocalModelConfig local{std::nullopt, folder("rerank"), ComputeMode::CpuOnly};
  const std::vector<std::string> docs = {"hello", "bad bad", "world"};
  const auto hits = run_local_rerank(local, "good", docs).value();
  ASSERT_EQ(hits.size(), 3u);
  // Hits come back ordered by score, so the index in each hit is the only link to the input
  // document.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].second, hits[i].second);
  // Logit of "[CLS] good [SEP] hello [SEP]": sum over positions of (word + type) . score.
  const auto& w = (*weights_)["word"];
  const auto& ty = (*weights_)["types"];
  const auto& sc = (*weights_)["score"];
  // Each entry is a token id with its type: the query and both markers around it have type 0, the
  // document and its closing marker type 1.
  const std::pair<int, int> pos[] = {{2, 0}, {26, 0}, {3, 0}, {5, 1}, {3, 1}};
  double want = 0;
  for (auto [id, type] : pos) {
    for (std::size_t k = 0; k < 8; ++k) {
      // The sum is compared as it stands, so the engine must return the raw logit and not squeeze
      // it into the range 0 to 1.
      want += (w[id][k].get<double>() + ty[type][k].get<double>()) * sc[k].get<double>();
    }
  }
  for (const auto& [index, score] : hits) {
    // The hits are sorted, so the one for `hello` is found by its index and not by its place.
    if (index == 0) {
      EXPECT_NEAR(score, want, 1e-4);
    }
  }
  const ModelConfig cfg{local, std::nullopt, true};
  // The general entry point has to pass the local engine's result through unchanged.
  EXPECT_EQ(rerank_candidates(new_reranker(cfg).value(), "good", docs), hits);
  // A configured but missing model folder falls back to the lexical ranking, as a failing API
  // does.
  const ModelConfig missing{
      LocalModelConfig{std::nullopt, dir_->path() / "nothing", ComputeMode::CpuOnly}, std::nullopt,
      true};
  EXPECT_EQ(rerank_candidates(new_reranker(missing).value(), "good", docs),
            lexical_rerank("good", docs));
}

}  // namespace
}  // namespace zorv::models
