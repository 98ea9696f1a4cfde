// Code mode's limits end the work, not only the wait: once a call has answered, no script
// thread of ours is left running.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "mcp_batch_engine/batch_engine.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "storage/db_router.hpp"
#include "temp_home.hpp"

namespace zorv::mcp_batch_engine {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(CodeModeLimits, AStuckPatternLeavesNoBusyThreadAfterTheAnswer) {
  testing::TempHome home;
  BatchContext ctx{home.layout(), storage::new_db_router(home.layout()),
                   mcp_pool::new_mcp_client_pool(home.layout()), nullptr, nullptr};
  auto params = record_kit::decode_record<McpBatchParams>(
      Json{{"mode", "code_mode"},
           {"script", "return string.find(string.rep('a', 20000), '.-.-.-.-.-.-.-b')"}});
  ASSERT_TRUE(params) << params.error();
  auto ran = run_mcp_batch(ctx, *params);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message().find("wall_clock_timeout"), std::string::npos)
      << ran.error().message();

  // The script thread notices the deadline within moments; give it one, then the process
  // must be idle: a matcher still running would burn a whole core.
  std::this_thread::sleep_for(500ms);
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(process_cpu_time() - before, 300ms);
}

}  // namespace
}  // namespace zorv::mcp_batch_engine
