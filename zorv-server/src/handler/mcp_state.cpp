#include "handler/mcp_state.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "core/home_file_lock.hpp"
#include "diagnostics/harness_check.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace zorv::handler {

namespace {

// 32 random bytes, kept as hexadecimal text.
constexpr std::size_t kRequestStateSecretBytes = 32;
// What the rounds of stateless requests settle, one folder per request, shared by every
// server of the home.
constexpr std::string_view kRoundRecordsDir = "mcp_rounds";

bool is_secret_text(std::string_view text) {
  return text.size() == 2 * kRequestStateSecretBytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::string> load_or_create_request_state_secret(const core::HomeLayout& home) {
  const auto path = home.request_state_key_path();
  std::lock_guard lock(core::home_file_lock(path));
  if (util::path_exists_no_follow(path)) {
    auto text = util::read_file(path);
    if (!text) return fail(text.error());
    const auto trimmed = util::trim_ascii_whitespace(*text);
    if (is_secret_text(trimmed)) return std::string(trimmed);
  }
  // Missing or not a secret this program wrote: a new one, which only voids states handed out
  // before.
  std::array<std::uint8_t, kRequestStateSecretBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(CoreError::io("secure random generator failed"));
  }
  std::string secret = util::to_hex(bytes.data(), bytes.size());
  if (auto ok = util::write_file_atomic(path, secret + "\n", util::kSecretFileMode); !ok) {
    return fail(ok.error());
  }
  return secret;
}

std::shared_ptr<McpState> build_mcp_state(std::shared_ptr<app::ServiceContext> context) {
  const auto home = context->home;
  auto state = std::make_shared<McpState>(std::move(context));
  state->request_state_seal = std::make_shared<const mcp::RequestStateSeal>(
      [home] { return load_or_create_request_state_secret(home); },
      std::make_shared<const mcp::RoundRecords>(home.root() / kRoundRecordsDir));
  state->mcp_pool = mcp_pool::new_mcp_client_pool(home);
  state->diagnostics.audit_harnesses = &diagnostics::audit_agent_configs;
  // A commit taken before the last stop may still owe its other database some rows (the disk
  // was full, the process was killed): they are written before this program serves anything.
  if (auto done = memory_commit_engine::complete_pending_commits(home, *state->context->db);
      !done) {
    spdlog::warn("Pending memory commits were not completed: {}", done.error().message());
  }
  return state;
}

Result<std::shared_ptr<McpState>> build_mcp_state(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
    app::StoreOpening opening) {
  auto context =
      app::build_service_context(std::move(home), std::move(default_project_root), opening);
  if (!context) return fail(context.error());
  return build_mcp_state(std::move(*context));
}

}  // namespace zorv::handler
