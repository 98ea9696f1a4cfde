/*
 * Runs file selection, size probing and whole downloads against a local fake hub, so no test needs
 * the network. A test scripts the hub with JSON (file trees, bodies and deliberate misbehaviour),
 * then calls the code with the hub's base address and the test CA, and checks the files on disk,
 * the error text and the progress events. The CA is created once for the suite, while the
 * temporary directory belongs to a single test. The first group of checks covers pure helpers and
 * needs no hub.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "fake_hub_support.hpp"
#include "models/download/model_download.hpp"
#include "models/hub/hf_hub.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"

namespace zorv::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeHub;
using test::TempDir;
using test::TestCa;

constexpr std::uint64_t kMiB = 1048576;

CatalogEntry entry(std::string id, std::string kind, std::string subdir) {
  CatalogEntry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  // Reads e.kind and not the kind parameter, which has already been moved from.
  e.category = e.kind == "vision" ? "vision_media" : "text_embed";
  e.target_subdir = std::move(subdir);
  return e;
}

json file_entry(const std::string& path, std::uint64_t size) {
  return json{{"type", "file"}, {"path", path}, {"size", size}};
}
// The outer size is 1 while the real size sits in the lfs block. Code that read the outer field
// would report 1 where the tests expect the lfs size.
json lfs_entry(const std::string& path, std::uint64_t size, const std::string& oid) {
  return json{
      {"type", "file"}, {"path", path}, {"size", 1}, {"lfs", {{"oid", oid}, {"size", size}}}};
}

class HubTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The process ID in the folder name keeps test
  // processes running at the same time apart.
  static void SetUpTestSuite() {
    ca_ = new TestCa(fs::temp_directory_path() / ("zorv-ca-" + std::to_string(::getpid())));
  }
  // The folder path is read from ca_, so removal has to come before the delete. The error_code
  // overload keeps a failed cleanup from throwing.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(ca_->ca_cert.parent_path(), ec);
    delete ca_;
  }
  platform::HttpClientOptions client() const { return build_model_http_client(ca_->ca_cert); }
  ModelDownloadOptions options(std::uint64_t connections) const {
    return {ca_->ca_cert, connections};
  }
  static TestCa* ca_;
  // Googletest builds a new fixture object for each test, so no test sees files left by another.
  TempDir dir;
};
TestCa* HubTest::ca_ = nullptr;

TEST(HubChecks, RepoIdsPathsAndRanks) {
  // Spaces around the ID are accepted, as in the last case, but a space inside it is refused
  // below. One, two and three segments all pass.
  for (const auto* ok : {"BAAI/bge-m3", "bare", "a/b/c", "  x/y "}) {
    EXPECT_TRUE(validate_hf_repo_id(ok)) << ok;
  }
  for (const auto* bad : {"../x", "/a/b", "a\\b", "a b", ""}) {
    auto r = validate_hf_repo_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("Invalid configuration: Unsafe Hugging Face repository ID rejected: '") +
                  bad + "'");
  }
  EXPECT_TRUE(validate_remote_model_path("onnx/model.onnx"));
  EXPECT_TRUE(validate_remote_model_path("a.b/c"));
  // Empty, "." and ".." segments count as path traversal; "a/" fails because its last segment is
  // empty. A colon, a leading slash or a backslash gives the other message, tested next.
  for (const auto* bad : {"a//b", "a/", "./a", "a/../b"}) {
    EXPECT_NE(validate_remote_model_path(bad).error().message().find("Path traversal"),
              std::string::npos)
        << bad;
  }
  for (const auto* bad : {"C:x", "/a", "a\\b"}) {
    EXPECT_NE(validate_remote_model_path(bad).error().message().find("Unsafe remote model path"),
              std::string::npos)
        << bad;
  }
  // A lower rank is preferred: the selection test below picks Q4_K_M (0) over Q8_0 (3).
  EXPECT_EQ(quantization_rank("m-Q4_K_M.gguf"), 0U);
  EXPECT_EQ(quantization_rank("m-Q4_0.gguf"), 1U);
  EXPECT_EQ(quantization_rank("m-Q8_0.gguf"), 3U);
  // "BF16" contains "F16", so a bare substring match would give both projectors the same rank. F16
  // must win with 1 against 2.
  EXPECT_EQ(projector_rank("mmproj-BF16.gguf"), 2U);
  EXPECT_EQ(projector_rank("mmproj-F16.gguf"), 1U);
  // Slashes stay as separators, while "#" must be escaped or the rest of the path would become a
  // URL fragment.
  EXPECT_EQ(encode_url_path("a b/c#d"), "a%20b/c%23d");
  // The chunk count depends on size as well as connections. 20 MiB over 8 connections gives 5
  // chunks, 4 MiB each on average, instead of at least one per connection; 1024 MiB over 4 gives
  // 64, averaging 16 MiB.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks = download_chunks(100 * kMiB, 4);
  EXPECT_EQ(chunks.size(), 8U);
  EXPECT_EQ(download_chunks(1024 * kMiB, 4).size(), 64U);
  EXPECT_EQ(download_chunks(20 * kMiB, 8).size(), 5U);
  chunks = download_chunks(4 * kMiB, 4);
  ASSERT_EQ(chunks.size(), 1U);
  // The second value is the last byte included, as in an HTTP Range header, so a 4 MiB file ends
  // at 4194303.
  EXPECT_EQ(chunks[0].second, 4 * kMiB - 1);
}

TEST_F(HubTest, ChoosesOnnxWithExternalDataAndGgufWithProjector) {
  const std::string oid(64, 'a');
  // Most of these entries test a choice. The README, the directory, the path with ".." and the
  // root Constant_7 must be dropped, and model.onnx loses to the q4 file. The external data and
  // the Constant file beside the chosen model must be kept, or the model would lack its weights.
  json tree_onnx =
      json::array({file_entry("README.md", 1), file_entry("onnx/tokenizer.json", 2),
                   file_entry("config.json", 3), file_entry("onnx/model.onnx", 10),
                   lfs_entry("onnx/model_q4.onnx", 20, "sha256:" + oid),
                   file_entry("onnx/model_q4.onnx_data", 30),
                   file_entry("onnx/Constant_12_attr__value", 4), file_entry("Constant_7", 5),
                   file_entry("../evil.onnx", 1), json{{"type", "directory"}, {"path", "onnx"}}});
  json tree_gguf = json::array({file_entry("m-Q8_0.gguf", 1), file_entry("m-Q4_K_M.gguf", 2),
                                file_entry("mmproj-F16.gguf", 3), file_entry("mmproj-BF16.gguf", 4),
                                file_entry("sub/config.json", 5), file_entry("config.json", 6)});
  FakeHub hub(dir.path() / "hub", *ca_,
              json{{"json",
                    {{"/api/models/org/m-onnx/tree/main", tree_onnx},
                     {"/api/models/org/vl-gguf/tree/main", tree_gguf}}},
                   {"status", {{"/api/models/org/gone/tree/main", 404}}}});
  // The hub has a tree only for org/m-onnx, so resolution succeeds only if onnx_repo_id is used in
  // place of the entry ID.
  auto onnx_entry = entry("org/m", "embed", "embed/m");
  onnx_entry.onnx_repo_id = "org/m-onnx";
  auto files = resolve_hf_model_files(hub.base(), client(), onnx_entry, ModelDownloadFormat::Onnx);
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The chosen files keep the order of the tree listing.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"onnx/tokenizer.json", "config.json", "onnx/model_q4.onnx",
                                      "onnx/model_q4.onnx_data", "onnx/Constant_12_attr__value"}));
  // The tree gave the digest with a "sha256:" prefix, which must be stripped before it can be
  // compared with a computed hash.
  EXPECT_EQ((*files)[2].sha256, oid);
  EXPECT_EQ((*files)[2].size, 20U);
  EXPECT_EQ((*files)[2].url, hub.base() + "/org/m-onnx/resolve/main/onnx/model_q4.onnx");

  auto vision = entry("org/vl", "vision", "vision/vl");
  vision.gguf_repo_id = "org/vl-gguf";
  files = resolve_hf_model_files(hub.base(), client(), vision, ModelDownloadFormat::Gguf);
  ASSERT_TRUE(files) << files.error().message();
  paths.clear();
  for (const auto& f : *files) paths.push_back(f.path);
  // One quantization and one projector are picked from two each, and only the root config.json is
  // kept, not the one under sub.
  EXPECT_EQ(paths, (std::vector<std::string>{"m-Q4_K_M.gguf", "mmproj-F16.gguf", "config.json"}));

  // No gguf_repo_id is set, so the lookup falls back to the entry ID, which the error then quotes.
  auto gone = entry("org/gone", "embed", "embed/g");
  auto missing = resolve_hf_model_files(hub.base(), client(), gone, ModelDownloadFormat::Gguf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Model error: Hugging Face API returned 404 Not Found for 'org/gone'");
  // A plain http base is refused with a Config error, unlike the 404 above, which is a Model
  // error.
  auto plain = resolve_hf_model_files(std::string("http://127.0.0.1:1"), client(), gone,
                                      ModelDownloadFormat::Gguf);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), CoreError::Kind::Config);
}

TEST_F(HubTest, ProbeRoundsDownToWholeMebibytes) {
  // 943718 bytes is about 0.9 MiB, so the total is near 3.9 MiB and must be reported as 3.
  json tree = json::array({file_entry("a.gguf", 3 * kMiB), file_entry("config.json", 943718)});
  FakeHub hub(dir.path() / "hub", *ca_, json{{"json", {{"/api/models/org/p/tree/main", tree}}}});
  auto e = entry("org/p", "embed", "embed/p");
  auto probe = probe_catalog_model_size(hub.base(), client(), e, ModelDownloadFormat::Gguf);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->size_mb, 3U);
  EXPECT_EQ(probe->files_count, 2U);
  EXPECT_EQ(probe->primary_file, "a.gguf");
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, ModelDownloadProgress>> events;
  // The returned callback holds a pointer to this object, which must therefore outlive the
  // download. The time is taken under the lock, so the stored events stay in time order even if
  // calls come from several threads.
  DownloadProgressSink sink() {
    return [this](const ModelDownloadProgress& p) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::chrono::steady_clock::now(), p);
    };
  }
};

TEST_F(HubTest, ParallelDownloadRetriesTransientAndShortRanges) {
  const std::uint64_t size = 10 * kMiB;
  // The pattern number must match the one in the hub script below, since this local copy is what
  // the downloaded file is compared with.
  const std::string bytes = test::pattern_bytes(size, 251);
  const std::string digest = util::sha256_hex(bytes);
  // The tokenizer's server refuses HEAD: a one-byte range probe finds its size.
  const std::uint64_t tok_size = 5 * kMiB;
  json tree = json::array({lfs_entry("model.gguf", size, digest), file_entry("config.json", 2),
                           file_entry("tokenizer.json", 0)});
  // The model file is scripted with two 503 answers and one short reply, and the download must
  // still succeed byte for byte. config.json is served as an empty JSON object, "{}", which
  // matches its listed size of 2.
  FakeHub hub(dir.path() / "hub", *ca_,
              json{{"json",
                    {{"/api/models/org/big/tree/main", tree},
                     {"/org/big/resolve/main/config.json", json::object()}}},
                   {"files",
                    {{"/org/big/resolve/main/model.gguf",
                      {{"size", size},
                       {"pattern", 251},
                       {"range_script", {503, 503}},
                       {"short_once", true},
                       {"piece_delay_ms", 2}}},
                     {"/org/big/resolve/main/tokenizer.json",
                      {{"size", tok_size}, {"pattern", 7}, {"head", 405}}}}}});
  Recorded rec;
  const fs::path models = dir.path() / "home" / "models";
  auto result =
      run_model_download(models, entry("org/big", "embed", "embed/big"), ModelDownloadFormat::Gguf,
                         hub.base(), rec.sink(), std::stop_token(), options(4));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(util::read_file(models / "embed/big/model.gguf").value(), bytes);
  EXPECT_EQ(util::read_file(models / "embed/big/config.json").value(), "{}");
  EXPECT_EQ(util::read_file(models / "embed/big/tokenizer.json").value(),
            test::pattern_bytes(tok_size, 7));
  EXPECT_FALSE(fs::exists(models / "embed/big/model.gguf.part"));
  EXPECT_EQ(result->files_downloaded, 3U);
  // The tokenizer is listed with size 0, but its real 5 MiB counts here: 10485760 + 2 + 5242880 =
  // 15728642.
  EXPECT_EQ(result->total_bytes, size + 2 + tok_size);
  EXPECT_EQ(result->connections_used, 4U);
  // 10 MiB with 4 connections: three chunks of 4 MiB, fetched in ranges.
  const std::string log = hub.requests();
  // The third chunk starts at 2 x 4194304 = 8388608 and stops at size - 1, so it holds only the
  // remaining 2 MiB.
  EXPECT_NE(log.find("GET /org/big/resolve/main/model.gguf bytes=8388608-10485759"),
            std::string::npos)
      << log;

  ASSERT_FALSE(rec.events.empty());
  const auto& last = rec.events.back().second;
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.current_file, "Complete");
  EXPECT_EQ(last.files_done, 3U);
  EXPECT_EQ(last.downloaded_bytes, size + 2 + tok_size);
  // Stops before the last event, which is the completion report and may follow the previous one at
  // any interval. The others must be at least 140 ms apart, so a sink is not flooded.
  for (std::size_t i = 0; i + 1 < rec.events.size(); ++i) {
    EXPECT_FALSE(rec.events[i].second.done);
    EXPECT_EQ(rec.events[i].second.active_connections, 4U);
    if (i > 0) {
      EXPECT_GE(rec.events[i].first - rec.events[i - 1].first, std::chrono::milliseconds(140));
    }
  }
}

TEST_F(HubTest, RangeAnsweredWithWholeFileFailsAtOnce) {
  const std::uint64_t size = 5 * kMiB;
  json tree = json::array({file_entry("model.gguf", size)});
  // With ignore_range the hub answers a range request with 200 and the full body. Storing that at
  // a chunk's offset would corrupt the file, so this is a final error, unlike the 503 answers
  // above.
  FakeHub hub(dir.path() / "hub", *ca_,
              json{{"json", {{"/api/models/org/r/tree/main", tree}}},
                   {"files",
                    {{"/org/r/resolve/main/model.gguf",
                      {{"size", size}, {"pattern", 13}, {"ignore_range", true}}}}}});
  const fs::path models = dir.path() / "models";
  // The empty braces pass no progress callback, so the download must also work without one.
  auto r = run_model_download(models, entry("org/r", "embed", "embed/r"), ModelDownloadFormat::Gguf,
                              hub.base(), {}, std::stop_token(), options(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Model error: Unexpected HTTP 200 OK on Range request");
  EXPECT_FALSE(fs::exists(models / "embed/r/model.gguf.part"));
  EXPECT_FALSE(fs::exists(models / "embed/r/model.gguf"));
}

TEST_F(HubTest, DigestMismatchLeavesNoFile) {
  // A well-formed digest that does not belong to the served bytes, so the transfer succeeds and
  // only the check after it fails.
  json tree = json::array({lfs_entry("model.gguf", 1000, std::string(64, 'b'))});
  FakeHub hub(
      dir.path() / "hub", *ca_,
      json{{"json", {{"/api/models/org/d/tree/main", tree}}},
           {"files", {{"/org/d/resolve/main/model.gguf", {{"size", 1000}, {"pattern", 7}}}}}});
  const fs::path models = dir.path() / "models";
  auto r = run_model_download(models, entry("org/d", "embed", "embed/d"), ModelDownloadFormat::Gguf,
                              hub.base(), {}, std::stop_token(), options(4));
  ASSERT_FALSE(r);
  // The message names the .part file, which shows that the digest is checked before the file gets
  // its final name.
  EXPECT_NE(r.error().message().find("SHA-256 verification failed for '" +
                                     (models / "embed/d/model.gguf.part").string() +
                                     "': expected " + std::string(64, 'b')),
            std::string::npos)
      << r.error().message();
  // The target folder itself stays; only its contents must be gone.
  EXPECT_TRUE(fs::is_empty(models / "embed/d"));
}

TEST_F(HubTest, CancellationStopsTransfersAndBetweenFiles) {
  const std::uint64_t size = 8 * kMiB;
  json tree = json::array({file_entry("model.gguf", size), file_entry("config.json", 2)});
  FakeHub hub(dir.path() / "hub", *ca_,
              json{{"json", {{"/api/models/org/c/tree/main", tree}}},
                   {"files",
                    {{"/org/c/resolve/main/model.gguf",
                      {{"size", size}, {"pattern", 9}, {"piece_delay_ms", 20}}}}}});
  const fs::path models = dir.path() / "models";
  // Both rounds use the same folder, so a leftover file or a stale active mark from the first
  // would make the second fail.
  for (const std::uint64_t connections : {1U, 4U}) {
    std::stop_source source;
    Recorded rec;
    // Requests the stop from inside the progress callback, so cancellation arrives while the run
    // is under way, at its first report.
    auto sink = [&](const ModelDownloadProgress& p) {
      rec.sink()(p);
      source.request_stop();
    };
    EXPECT_FALSE(is_download_active(models / "embed/c"));
    auto r =
        run_model_download(models, entry("org/c", "embed", "embed/c"), ModelDownloadFormat::Gguf,
                           hub.base(), sink, source.get_token(), options(connections));
    ASSERT_FALSE(r) << connections;
    EXPECT_EQ(r.error().message(), "Invalid configuration: Download cancelled by user");
    EXPECT_FALSE(fs::exists(models / "embed/c/model.gguf.part")) << connections;
    EXPECT_FALSE(fs::exists(models / "embed/c/model.gguf")) << connections;
    // The active mark must be released on the failure path too, not just after a completed
    // download.
    EXPECT_FALSE(is_download_active(models / "embed/c"));
  }
  // Cancelled before the first file: one cancellation event.
  std::stop_source early;
  early.request_stop();
  Recorded rec;
  auto r = run_model_download(models, entry("org/c", "embed", "embed/c"), ModelDownloadFormat::Gguf,
                              hub.base(), rec.sink(), early.get_token(), options(4));
  ASSERT_FALSE(r);
  ASSERT_EQ(rec.events.size(), 1U);
  const auto& e = rec.events[0].second;
  EXPECT_TRUE(e.cancelled);
  // No file was finished, and current_file names the one that would have come first.
  EXPECT_EQ(e.files_done, 0U);
  EXPECT_EQ(e.current_file, "model.gguf");
  EXPECT_EQ(e.error, "Download cancelled");
  // The totals are already known, 2 files and 8388608 + 2 = 8388610 bytes, so the file list is
  // resolved before the stop is noticed. The keys are not in alphabetical order, which the default
  // nlohmann::json would impose, so the function has to return a type that keeps insertion order.
  EXPECT_EQ(
      download_progress_json(e).dump(),
      R"({"model_id":"org/c","format":"gguf","current_file":"model.gguf","files_done":0,)"
      R"("total_files":2,"downloaded_bytes":0,"total_bytes":8388610,"speed_mbps":0.0,)"
      R"("active_connections":4,"done":false,"cancelled":true,"error":"Download cancelled"})");
}

}  // namespace
}  // namespace zorv::models
