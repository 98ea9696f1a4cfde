#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "backfill/vector_backfill.hpp"
#include "models_test_support.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage_ops_test_support.hpp"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;
using models::ApiModelConfig;
using models::InstantLight;
using models::LocalModelConfig;
using models::ModelConfig;
using testing::read_int;

using test::ScopedEnv;

ModelConfig with_mode(models::ModelMode mode) {
  ModelConfig config;
  config.mode = std::move(mode);
  return config;
}

ModelConfig local_at(std::optional<fs::path> path) {
  LocalModelConfig local;
  local.embed_path = std::move(path);
  local.compute_mode = models::ComputeMode::CpuOnly;
  return with_mode(local);
}

ModelConfig api_with(std::string embed_model) {
  ApiModelConfig api;
  api.embed_model = std::move(embed_model);
  return with_mode(api);
}

backfill::VectorBackfillReport rep(std::string label, std::uint64_t written, std::uint64_t vectors,
                                   std::uint64_t chunks, bool completed = false) {
  backfill::VectorBackfillReport r;
  r.db_label = std::move(label);
  r.vectors_written_this_run = written;
  r.total_vectors = vectors;
  r.total_chunks = chunks;
  r.completed = completed;
  return r;
}

// The tiny ONNX embedding model (width 8), built once per test process.
class Backfill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new test::TempDir();
    ASSERT_EQ(test::make_tiny_models(models_->path()), 0);
  }
  static void TearDownTestSuite() { delete models_; }

  ModelConfig local_model() const { return local_at(models_->path() / "session"); }
  StorePtr shared() { return router_.get_shared_store().value()->store; }
  void add_chunks(const SqliteStore& store, int n, const std::string& prefix) {
    std::vector<MemoryChunk> chunks;
    for (int i = 0; i < n; ++i) {
      chunks.push_back(testing::make_chunk(prefix + std::to_string(i), "/d/" + prefix + ".md",
                                           "hello world " + std::to_string(i), i));
    }
    ASSERT_TRUE(upsert_chunks(store, chunks, testing::kNow));
  }
  Result<backfill::VectorBackfillReport> run(const ModelConfig& config,
                                             std::string_view agent = "codex",
                                             std::stop_token cancel = {}) {
    seen_.clear();
    return backfill::run_vector_backfill(
        router_, config, policy::saved_power_status(home_), agent, cancel,
        [this](const backfill::VectorBackfillReport& r) { seen_.push_back(r); });
  }

  static inline test::TempDir* models_ = nullptr;
  testing::TempDir dir_;
  core::HomeLayout home_{dir_.path()};
  DbRouter router_{home_};
  std::vector<backfill::VectorBackfillReport> seen_;
};

TEST_F(Backfill, InstantLightReportsSkippedAndOpensNothing) {
  auto r = run(with_mode(InstantLight{}));
  ASSERT_TRUE(r);
  backfill::VectorBackfillReport expected = rep("all", 0, 0, 0, true);
  expected.skipped_tier0 = true;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(seen_, std::vector<backfill::VectorBackfillReport>{expected});
  EXPECT_FALSE(fs::exists(home_.shared_db_path()));
  EXPECT_EQ(json::write_compact(backfill::vector_backfill_report_json(*r)),
            R"({"db_label":"all","vectors_written_this_run":0,"total_vectors":0,)"
            R"("total_chunks":0,"completed":true,"paused_on_battery":false,)"
            R"("skipped_tier0":true,"error":null})");
}

TEST_F(Backfill, PausedOnBatteryWhenAsked) {
  ScopedEnv battery("ZORV_SIMULATE_BATTERY", "yes");
  auto r = run(local_model());
  ASSERT_TRUE(r);
  backfill::VectorBackfillReport expected = rep("all", 0, 0, 0, false);
  expected.paused_on_battery = true;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Backfill, FillsMissingAndStaleVectorsInBatches) {
  ScopedEnv mains("ZORV_SIMULATE_BATTERY", "no");
  add_chunks(*shared(), 99, "s");
  // A vector stored with its chunk carries another model id and is replaced.
  MemoryChunk direct = testing::make_chunk("direct", "/d/direct.md", "hello");
  ASSERT_TRUE(upsert_chunk_with_vector(*shared(), direct, std::vector<float>(8, 0.5f)));

  auto r = run(local_model());
  ASSERT_TRUE(r) << r.error().message();
  // Balanced profile: batches of 48.
  const std::vector<backfill::VectorBackfillReport> expected = {
      // The stale vector is counted until its turn comes in the last batch.
      rep("shared.db", 48, 49, 100), rep("shared.db", 96, 97, 100), rep("shared.db", 100, 100, 100),
      rep("all", 100, 100, 100, true)};
  EXPECT_EQ(seen_, expected);
  EXPECT_EQ(*r, expected.back());
  EXPECT_EQ(read_int(*shared(),
                     "SELECT COUNT(*) FROM chunks_vec_meta "
                     "WHERE embed_model_id = 'local:session' AND dim = 8"),
            100);

  // Nothing left: only the summary.
  auto again = run(local_model());
  ASSERT_TRUE(again);
  EXPECT_EQ(seen_, std::vector<backfill::VectorBackfillReport>{rep("all", 0, 0, 0, true)});
}

TEST_F(Backfill, AgentDatabaseAfterSharedAndBadAgentIdSkipsIt) {
  ScopedEnv mains("ZORV_SIMULATE_BATTERY", "no");
  add_chunks(*shared(), 2, "s");
  add_chunks(*router_.get_agent_store("codex").value()->store, 3, "a");
  auto r = run(local_model());
  ASSERT_TRUE(r);
  EXPECT_EQ(seen_,
            (std::vector<backfill::VectorBackfillReport>{
                rep("shared.db", 2, 2, 2), rep("codex.db", 5, 3, 3), rep("all", 5, 3, 3, true)}));
  add_chunks(*shared(), 1, "t");
  auto bad = run(local_model(), "Not Valid");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, rep("all", 1, 3, 3, true));
}

TEST_F(Backfill, ChunkChangedAfterListingIsSkippedThenFilledByTheNextRun) {
  ScopedEnv mains("ZORV_SIMULATE_BATTERY", "no");
  add_chunks(*shared(), 2, "s");
  auto listed = list_chunks_missing_vectors(*shared(), "local:session", 10).value();
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(run_write_job(*shared(), [](Connection& c) -> Result<std::uint64_t> {
                if (auto ok = c.exec("UPDATE chunks SET content = 'edited' WHERE id = 's0'"); !ok) {
                  return fail(ok.error());
                }
                return 0;
              }).get());
  std::vector<ChunkVectorUpdate> updates;
  for (auto& row : listed) {
    updates.push_back(
        {row.agent_id, row.project_id, row.content_hash, row.rowid, std::vector<float>(8, 0.25f)});
  }
  EXPECT_EQ(upsert_chunk_vector(*shared(), "local:session", updates).value(), 1u);

  auto r = run(local_model());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vectors_written_this_run, 1u);
  EXPECT_EQ(r->total_vectors, 2u);
}

TEST_F(Backfill, CancelledRunFinishesItsBatchThenStops) {
  ScopedEnv mains("ZORV_SIMULATE_BATTERY", "no");
  add_chunks(*shared(), 60, "s");
  std::stop_source stop;
  seen_.clear();
  auto r = backfill::run_vector_backfill(router_, local_model(), policy::saved_power_status(home_),
                                         "codex", stop.get_token(),
                                         [&](const backfill::VectorBackfillReport& rep) {
                                           seen_.push_back(rep);
                                           stop.request_stop();
                                         });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen_, (std::vector<backfill::VectorBackfillReport>{rep("shared.db", 48, 48, 60),
                                                                rep("all", 48, 48, 60, false)}));
}

TEST_F(Backfill, EmbeddingFailureIsReportedWithItsText) {
  ScopedEnv mains("ZORV_SIMULATE_BATTERY", "no");
  add_chunks(*shared(), 1, "s");
  const ModelConfig broken = local_at(dir_.path() / "missing-model");
  auto r = run(broken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->db_label, "shared.db");
  EXPECT_FALSE(r->completed);
  ASSERT_TRUE(r->error.has_value());
  EXPECT_FALSE(r->error->empty());
  EXPECT_EQ(seen_.size(), 1u);
}

TEST(EmbedModelId, PerMode) {
  const std::pair<ModelConfig, std::string> cases[] = {
      {with_mode(InstantLight{}), "instant_light:fts5"},
      {api_with("nomic-embed"), "api:nomic-embed"},
      {local_at(fs::path("/m/bge-small")), "local:bge-small"},
      {local_at(fs::path("/m/bge-small/model.onnx")), "local:model.onnx"},
      {local_at(fs::path("/m/bge-small/")), "local:bge-small"},
      {local_at(std::nullopt), "local:unset"},
      {local_at(fs::path("/")), "local:unset"},
      {local_at(fs::path("/m/..")), "local:unset"},
      {local_at(fs::path("/m/\xff")), "local:unset"},
  };
  for (const auto& [config, id] : cases) EXPECT_EQ(backfill::embed_model_id(config), id);
}

}  // namespace

void PrintTo(const backfill::VectorBackfillReport& r, std::ostream* os) {
  *os << json::write_compact(backfill::vector_backfill_report_json(r));
}

}  // namespace zorv::storage
