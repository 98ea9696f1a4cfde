#include "core/home_layout.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/home_seeds.hpp"
#include "core/ids.hpp"
#include "platform/file_status.hpp"
#include "platform/home_dir.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::core {

namespace fs = std::filesystem;

namespace {

// The home directory holds the bearer token, certificates and every memory: owner only.
constexpr std::uint32_t kHomeDirMode = 0700;
// Seed files hold the memory's start: owner only, like everything the program creates there.
constexpr std::uint32_t kSeedFileMode = 0600;

constexpr std::string_view kDomainFolders[] = {"engineering", "research", "projects", "personal"};

constexpr std::string_view kGitignore =
    "# Zorv local runtime data (never commit databases, models, certs, or secrets)\n"
    "*.db\n"
    "*.db-wal\n"
    "*.db-shm\n"
    "models/\n"
    "certs/\n"
    "*.jsonl\n"
    "machine_profile.json\n"
    "auth_token\n";

constexpr std::string_view kAgentsMd =
    "# Zorv Global Memory Router\n"
    "\n"
    "Immutable 1-level router. Read `00_CORE/` for identity and principles, `01_MEMORY/` for "
    "durable decisions/reflexes/bridges, `02_DOMAINS/` for domain knowledge, and `skills/` for "
    "reusable workflows.\n"
    "\n"
    "## 6 Lean MCP Tools\n"
    "- `ctx_retrieve`: Federated context recall & Turn-1 continuity.\n"
    "- `truth_lookup`: Pinned docs verification (`STATUS: UNVERIFIED` when uncorroborated).\n"
    "- `mcp_batch`: Multi-MCP discovery, DAG execution & isolated script sandbox.\n"
    "- `loop_checkpoint`: Branch routing, baselines & 3-strike atomic rollback.\n"
    "- `guardrail_verify`: Zero-regression, scope-lock & argv-only allowlist checks.\n"
    "- `memory_commit`: Evidence-gated 5-tier writes & Smart Auto-Suggest.\n";

constexpr std::string_view kIdentityMd =
    "# Zorv Core Identity\n"
    "\n"
    "Zorv is a local-first, universal personal Mindspan and multi-agent memory federation: "
    "every agent on this machine shares one durable memory that never leaves it.\n";

constexpr std::string_view kPrinciplesMd =
    "# Zorv Core Principles\n"
    "\n"
    "1. Zero-regression and branch-safe execution.\n"
    "2. Strict NDA isolation when `.zorv/isolated` is present.\n"
    "3. Grounded truth verification before citing external documentation.\n"
    "4. KV-cache stability with immutable routers and budgeted context briefs.\n";

struct MemorySeed {
  std::string_view name;
  std::string_view text;
};
constexpr MemorySeed kMemorySeeds[] = {
    {"decisions.md", "# Decisions\n\n"},
    {"reflexes.md", "# Reflexes\n\n"},
    {"bridges.md", "# Bridges\n\n"},
    {"staging_review.md", "# Staging Review\n\n"},
};

std::atomic<bool> g_warned_open_home{false};

std::string mcp_inventory_seed(std::string_view agent) {
  return fmt::format("# {} MCP Inventory\n\n_No discovered MCP servers yet._\n", agent);
}

std::string skills_inventory_seed(std::string_view agent) {
  return fmt::format("# {} Skills Inventory\n\n_No synced skills yet._\n", agent);
}

}  // namespace

Status create_home_dir(const fs::path& root) {
  auto mode = platform::ensure_directory(root, kHomeDirMode);
  if (!mode) return fail(mode.error());
  if ((*mode & 077) != 0 && !g_warned_open_home.exchange(true)) {
    spdlog::warn("Zorv home directory {} is accessible to other users (mode {:04o})",
                 error::lossy_path(root), *mode);
  }
  return {};
}

Result<fs::path> HomeLayout::agent_db_path(std::string_view agent_id) const {
  if (auto ok = validate_agent_id(agent_id); !ok) return fail(ok.error());
  return root_ / "agents" / fmt::format("{}.db", agent_id);
}

Result<fs::path> HomeLayout::agent_mcp_inventory_path(std::string_view agent_id) const {
  if (auto ok = validate_agent_id(agent_id); !ok) return fail(ok.error());
  return root_ / "01_MEMORY" / "agents" / agent_id / "mcp_inventory.md";
}

Result<fs::path> HomeLayout::agent_skills_inventory_path(std::string_view agent_id) const {
  if (auto ok = validate_agent_id(agent_id); !ok) return fail(ok.error());
  return root_ / "01_MEMORY" / "agents" / agent_id / "skills_inventory.md";
}

Result<fs::path> absolute_home_path(const fs::path& given) {
  const std::string text = given.string();
  fs::path path = given;
  if (text.starts_with('~')) {
    // A shell expands `~` only where it stands unquoted: a quoted one reaches us as is.
    const auto slash = text.find('/');
    if (text.size() > 1 && slash != 1) {
      return fail(CoreError::config(fmt::format(
          "the home '{}' names another user's folder with `~`; give its full path instead",
          error::lossy_path(given))));
    }
    const auto user = platform::user_home_dir();
    if (!user) return fail(CoreError::config("Could not determine user home directory"));
    path = slash == std::string::npos ? *user : *user / text.substr(slash + 1);
  }
  if (path.is_relative()) {
    // Entries and hooks name the home for agents started in any folder: a relative path is
    // taken against the folder the command runs in, once, here.
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) {
      return fail(CoreError::config(fmt::format(
          "the home '{}' is relative and the current folder cannot be read ({}); give its full "
          "path",
          error::lossy_path(given), ec.message())));
    }
    path = cwd / path;
  }
  // `.` steps are dropped (`./zh`); `..` stays, since a link before it decides where it leads.
  fs::path out;
  for (const auto& part : path) {
    if (part == "." || (part.empty() && !out.empty())) continue;
    out /= part;
  }
  return out;
}

Result<HomeLayout> resolve_home_dir(const std::optional<fs::path>& explicit_path) {
  if (explicit_path) {
    auto path = absolute_home_path(*explicit_path);
    if (!path) return fail(path.error());
    return HomeLayout(*path);
  }
  if (const char* env = std::getenv("ZORV_HOME"); env != nullptr) {
    const std::string_view value(env);
    if (util::is_valid_utf8(value) && !util::trim_unicode_whitespace(value).empty()) {
      auto path = absolute_home_path(fs::path(std::string(value)));
      if (!path) return fail(path.error());
      return HomeLayout(*path);
    }
  }
  if (auto home = platform::user_home_dir()) return HomeLayout(*home / ".zorv");
  return fail(CoreError::config("Could not determine user home directory"));
}

Status write_if_missing(const fs::path& path, std::string_view contents) {
  if (util::path_exists_no_follow(path)) return {};
  auto created = platform::create_file_exclusive(path, contents, kSeedFileMode);
  if (!created) return fail(created.error());
  return {};
}

Status init_home_layout(const HomeLayout& layout) {
  const fs::path& root = layout.root();
  if (auto ok = create_home_dir(root); !ok) return ok;

  const fs::path dirs[] = {
      layout.core_dir(),
      layout.memory_dir(),
      layout.memory_dir() / "agents",
      layout.domains_dir(),
      layout.skills_dir(),
      layout.workflows_dir(),
      layout.recipes_dir(),
      root / "agents",
      layout.models_dir() / "embed",
      layout.models_dir() / "rerank",
      layout.models_dir() / "llm",
      layout.certs_dir(),
      root / "snapshots",
  };
  for (const auto& dir : dirs) {
    if (auto ok = util::create_dirs(dir); !ok) return ok;
  }
  for (const auto domain : kDomainFolders) {
    if (auto ok = util::create_dirs(layout.domains_dir() / domain); !ok) return ok;
  }

  for (const auto agent : kPreparedAgentIds) {
    if (auto ok = util::create_dirs(layout.memory_dir() / "agents" / agent); !ok) return ok;
    auto mcp = layout.agent_mcp_inventory_path(agent);
    if (!mcp) return fail(mcp.error());
    if (auto ok = write_if_missing(*mcp, mcp_inventory_seed(agent)); !ok) return ok;
    auto skills = layout.agent_skills_inventory_path(agent);
    if (!skills) return fail(skills.error());
    if (auto ok = write_if_missing(*skills, skills_inventory_seed(agent)); !ok) return ok;
  }

  struct Seed {
    fs::path path;
    std::string_view text;
  };
  const Seed seeds[] = {
      {root / ".gitignore", kGitignore},
      {layout.agents_md_path(), kAgentsMd},
      {layout.core_dir() / "identity.md", kIdentityMd},
      {layout.core_dir() / "principles.md", kPrinciplesMd},
  };
  for (const auto& seed : seeds) {
    if (auto ok = write_if_missing(seed.path, seed.text); !ok) return ok;
  }
  for (const auto& seed : kMemorySeeds) {
    if (auto ok = write_if_missing(layout.memory_dir() / seed.name, seed.text); !ok) return ok;
  }
  return {};
}

bool is_home_seed_text(std::string_view rel_path, std::string_view text) {
  for (const auto& [path, seed] :
       {std::pair{std::string_view(".gitignore"), kGitignore},
        std::pair{std::string_view("AGENTS.md"), kAgentsMd},
        std::pair{std::string_view("00_CORE/identity.md"), kIdentityMd},
        std::pair{std::string_view("00_CORE/principles.md"), kPrinciplesMd}}) {
    if (rel_path == path) return text == seed;
  }
  for (const auto& seed : kMemorySeeds) {
    if (rel_path == "01_MEMORY/" + std::string(seed.name)) return text == seed.text;
  }
  for (const auto agent : kPreparedAgentIds) {
    const std::string folder = "01_MEMORY/agents/" + std::string(agent) + "/";
    if (rel_path == folder + "mcp_inventory.md") return text == mcp_inventory_seed(agent);
    if (rel_path == folder + "skills_inventory.md") return text == skills_inventory_seed(agent);
  }
  return false;
}

}  // namespace zorv::core
