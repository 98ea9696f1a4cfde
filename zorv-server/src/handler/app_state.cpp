/*
 * Builds the state that the tool handlers share and offers small helpers that read it.
 * build_app_state loads the model configuration, sets up the router, the seal and the client pool,
 * then the skill catalog, the service hooks and finally retrieval, which shares the router and
 * configuration lock made earlier. Any step that can fail returns its error at once and the partly
 * built state is dropped. The request-state secret reaches the seal through a callback, so its
 * file is handled apart from the rest of the assembly. The later helpers take the finished state
 * as const.
 */
#include "handler/app_state.hpp"

#include "skills_engine/retrieval_skills.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "core/activity.hpp"
#include "core/home_file_lock.hpp"
#include "diagnostics/harness_check.hpp"
#include "handler/core_retrieval_service.hpp"
#include "importers/chat_sync.hpp"
#include "learning/learning_service.hpp"
#include "redact/sanitize.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

namespace {

// 32 random bytes, kept as hexadecimal text.
constexpr std::size_t kRequestStateSecretBytes = 32;

// Accepts 64 characters of 0-9 and a-f, two for each of the 32 bytes; 63 digits or a capital A
// fail. The test has to agree with what to_hex writes below, otherwise each load would reject the
// stored secret and replace it.
bool is_secret_text(std::string_view text) {
  return text.size() == 2 * kRequestStateSecretBytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::string> load_or_create_request_state_secret(const core::HomeLayout& home) {
  const auto path = home.request_state_key_path();
  // Held from the existence check to the end of the write. Without it two callers could both find
  // the file missing, and the later write would void states sealed with the earlier secret.
  std::lock_guard lock(core::home_file_lock(path));
  if (util::path_exists_no_follow(path)) {
    auto text = util::read_file(path);
    // A file that exists but cannot be read is an error, not a reason to make a new secret, so a
    // passing read failure does not overwrite one in use.
    if (!text) return fail(text.error());
    // The file is written with a closing newline; untrimmed, its 65 characters would fail the
    // length test.
    const auto trimmed = util::trim_ascii_whitespace(*text);
    if (is_secret_text(trimmed)) return std::string(trimmed);
  }
  // Missing or not a secret this program wrote: a new one, which only voids states handed out
  // before.
  std::array<std::uint8_t, kRequestStateSecretBytes> bytes{};
  // RAND_bytes reports success only with 1; on any other result the buffer must not become a
  // secret.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(CoreError::io("secure random generator failed"));
  }
  std::string secret = util::to_hex(bytes.data(), bytes.size());
  // The secret is returned only once it is stored, since a later load could not open states sealed
  // with one that was never written.
  if (auto ok = util::write_file_atomic(path, secret + "\n", util::kSecretFileMode); !ok) {
    return fail(ok.error());
  }
  return secret;
}

Result<std::shared_ptr<ZorvAppState>> build_app_state(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root) {
  auto state = std::make_shared<ZorvAppState>();
  state->home = core::HomeLayout(std::move(home));
  // First, so that a configuration that cannot be loaded leaves no database open.
  auto model_config = models::load_model_config(state->home);
  if (!model_config) return fail(model_config.error());
  state->model_config = std::make_shared<models::ModelConfigLock>(std::move(*model_config));
  state->db = storage::new_db_router(state->home);
  // The callback owns a copy of the home. Capturing the state instead would form a reference
  // cycle, because the state owns the seal.
  state->request_state_seal = std::make_shared<const mcp::RequestStateSeal>(
      [home = state->home] { return load_or_create_request_state_secret(home); });
  state->mcp_pool = mcp_pool::new_mcp_client_pool(state->home);
  // An isolated project sees only its own database, opened on first use.
  const bool isolated = default_project_root && storage::is_isolated_project(*default_project_root);
  // With no default root, isolated is false and the built-in databases are opened here, so a
  // failure to open them stops the assembly.
  if (!isolated) {
    if (auto opened = state->db->open_builtin_agent_dbs(); !opened) return fail(opened.error());
  }
  // The folder is created before the catalog is loaded from it, so a new home starts with an
  // existing skills folder.
  if (auto made = util::create_dirs(state->home.skills_dir()); !made) return fail(made.error());
  auto catalog = skills_engine::load_skill_catalog(state->home.skills_dir());
  if (!catalog) {
    return fail(CoreError::config("Failed to load SkillCatalog: " + catalog.error().text()));
  }
  state->skill_catalog = std::move(*catalog);
  state->default_project_root = std::move(default_project_root);
  state->record_telemetry = [home = state->home](const telemetry::TelemetryEvent& event,
                                                 const std::optional<std::filesystem::path>& root) {
    (void)telemetry::record_telemetry_event(home, root, event);
  };
  state->sanitize_untrusted_text = [](std::string_view text) {
    return redact::sanitize_untrusted_text(text);
  };
  state->record_activity = [] { (void)core::record_activity(); };
  state->diagnostics.audit_harnesses = &diagnostics::audit_agent_configs;
  auto services = federation::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  services.chat_import = importers::make_chat_import_service();
  state->retrieval =
      std::make_shared<CoreRetrievalService>(state->db, state->model_config, std::move(services));
  return state;
}

federation::HandoffServices handoff_services(const ZorvAppState& state) {
  federation::HandoffServices services;
  if (state.retrieval) {
    // The lambda holds its own reference to the retrieval service, so the returned services may
    // outlive the state. Without a retrieval service the member stays empty.
    services.retrieve = [retrieval = state.retrieval](const federation::CtxRetrieveRequest& r) {
      return retrieval->retrieve_context(r, ModelConfigSource::stored);
    };
  }
  services.sanitize_untrusted_text = state.sanitize_untrusted_text;
  return services;
}

void record_call_telemetry(const ZorvAppState& state, const telemetry::TelemetryEvent& event,
                           const std::optional<std::filesystem::path>& project_root) {
  if (!state.record_telemetry) return;
  try {
    state.record_telemetry(event, project_root);
  } catch (...) {
    // Telemetry never fails a call.
  }
}

std::optional<std::filesystem::path> resolve_project_root(
    const ZorvAppState& state, const std::optional<std::string>& project_root) {
  // Trimming serves only the blank test: "  " falls back to the default root, while " /work" is
  // returned with its leading space.
  if (project_root && !util::trim_unicode_whitespace(*project_root).empty()) {
    return std::filesystem::path(*project_root);
  }
  return state.default_project_root;
}

// Goes through the string overload so that a blank path falls back to the default root in the same
// way.
std::optional<std::filesystem::path> resolve_project_root(
    const ZorvAppState& state, const std::optional<std::filesystem::path>& project_root) {
  return resolve_project_root(
      state, project_root ? std::optional(project_root->native()) : std::optional<std::string>());
}

}  // namespace zorv::handler
