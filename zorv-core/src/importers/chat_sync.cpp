#include "importers/chat_sync.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/default_home.hpp"
#include "core/memory_text.hpp"
#include "importers/chat_sync_state.hpp"
#include "importers/chat_text.hpp"
#include "importers/text_helpers.hpp"
#include "mcp_log/mcp_log.hpp"
#include "platform/line_window.hpp"
#include "projects/isolation.hpp"
#include "projects/scope_config.hpp"
#include "storage/common_ops.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kBudgetedCallSpacing{3};
constexpr std::uint64_t kLongBudgetMs = 500;
constexpr std::int64_t kShortQuietSecs = 10;
constexpr std::int64_t kLongQuietSecs = 45;

struct BudgetedCalls {
  std::mutex mutex;
  std::map<fs::path, Clock::time_point> last_admitted;
};

BudgetedCalls& chat_sync_guard() {
  static BudgetedCalls table;
  return table;
}

// False when a budgeted call for this home was admitted less than 3 s ago; otherwise records
// this call.
bool admit_budgeted_call(const fs::path& home) {
  auto& guard = chat_sync_guard();
  std::lock_guard lock(guard.mutex);
  const auto now = Clock::now();
  auto it = guard.last_admitted.find(home);
  if (it != guard.last_admitted.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kBudgetedCallSpacing) {
    return false;
  }
  guard.last_admitted.insert_or_assign(home, now);
  return true;
}

bool within_quiet_period(const core::HomeLayout& home, std::uint64_t budget_ms) {
  const std::int64_t quiet = budget_ms >= kLongBudgetMs ? kLongQuietSecs : kShortQuietSecs;
  std::error_code ec;
  const auto written = fs::last_write_time(last_sync_marker_path(home), ec);
  if (ec) return false;
  const auto marker = std::chrono::file_clock::to_sys(written);
  const auto now = std::chrono::system_clock::now();
  if (marker > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - marker).count() < quiet;
}

struct PendingUser {
  std::string text;
  std::optional<std::string> timestamp;
  bool isolated = false;
  std::size_t line_start = 0;  // offset in the window's data
};

storage::MemoryChunk chat_chunk(const std::string& agent, const std::string& conversation,
                                std::string text, const std::string& timestamp) {
  const auto hash = util::sha256_hex(fmt::format("{}:{}:{}", agent, conversation, text));
  json::Value meta = json::Value::object();
  meta["agent_id"] = agent;
  meta["conversation_id"] = conversation;
  meta["source_type"] = "chat_turn";
  meta["timestamp"] = timestamp;
  storage::MemoryChunk c;
  c.id = fmt::format("chat:{}:{}", agent, hash.substr(0, 16));
  c.doc_path = fmt::format("chat://{}/{}", agent, conversation);
  c.doc_hash = hash;
  c.chunk_index = 0;
  c.kind = "memory";
  c.token_count = static_cast<std::int64_t>(core::estimate_tokens(text));
  c.content = std::move(text);
  c.agent_id = agent;
  c.project_id = "global";
  c.visibility = "shared";
  c.metadata_json = json::write_compact(meta);
  return c;
}

struct FileTurns {
  std::vector<storage::MemoryChunk> chunks;
  // The file offset where the next read starts: past the window's consumed lines, or at a user
  // line still waiting for its answer.
  std::uint64_t next = 0;
};

// What the run knows of one file while it reads it: the working folder its lines last named and
// whether that folder belongs to a project kept apart.
struct FileContext {
  std::optional<std::string> cwd;
  bool isolated = false;
};

void note_cwd(FileContext& ctx, const std::optional<std::string>& cwd,
              projects::IsolationIndex& isolation) {
  if (!cwd || ctx.cwd == cwd) return;
  ctx.cwd = cwd;
  ctx.isolated = isolation.is_isolated(*cwd);
}

// The turns of the window's whole lines. A turn whose question or answer was written in a
// project kept out of shared memory is consumed without being imported. A user message still
// unanswered at the end is left unconsumed so that it pairs with its answer once the agent
// writes it, unless a line was passed over after it.
FileTurns lines_into_turns(const platform::LineWindow& window, FileContext& ctx,
                           projects::IsolationIndex& isolation, const std::string& agent,
                           const std::string& conversation, const std::string& run_time) {
  FileTurns out;
  out.next = window.next;
  std::optional<PendingUser> pending;
  const std::string_view buffer(window.data);
  for (const auto& [run_begin, run_end] : window.runs) {
    for (std::size_t pos = run_begin; pos < run_end;) {
      const std::size_t eol = buffer.find('\n', pos);
      const std::size_t line_start = pos;
      const std::string raw = util::to_valid_utf8(buffer.substr(pos, eol - pos));
      pos = eol + 1;
      const auto line = trim(raw);
      if (line.empty()) continue;
      auto read = read_transcript_line(line);
      note_cwd(ctx, read.cwd, isolation);
      auto& message = read.message;
      if (!message) continue;
      if (message->role == "user") {
        pending = PendingUser{std::move(message->text), std::move(message->timestamp), ctx.isolated,
                              line_start};
        continue;
      }
      if (message->role != "assistant") continue;
      std::string user_text;
      std::optional<std::string> user_ts;
      bool isolated = ctx.isolated;
      if (pending) {
        user_text = std::move(pending->text);
        user_ts = std::move(pending->timestamp);
        isolated = isolated || pending->isolated;
        pending.reset();
      }
      if (isolated) continue;
      auto turn = format_chat_turn(user_text, message->text);
      if (trim(turn).empty()) continue;
      const std::string ts = message->timestamp ? *message->timestamp
                             : user_ts          ? *user_ts
                                                : run_time;
      out.chunks.push_back(chat_chunk(agent, conversation, std::move(turn), ts));
    }
  }
  // Holding the question at the window's start is progress only while the window reaches the
  // end of the file; otherwise a run would read the same window again and again.
  const bool at_eof = window.start + window.data.size() >= window.size;
  if (pending && (pending->line_start > 0 || at_eof) &&
      window.start + window.runs.back().second == window.next) {
    out.next = window.start + pending->line_start;
  }
  return out;
}

struct RunCounters {
  std::map<std::string, std::uint64_t> files_listed;
  std::map<std::string, std::uint64_t> chunks_written;
};

// Reads one window of a transcript from its watermark; an error only when the chunk write
// fails.
Status sync_one_file(const core::HomeLayout& home, const TranscriptFile& file,
                     const storage::StorePtr& store, ChatSyncState& state,
                     std::optional<projects::IsolationIndex>& isolation,
                     const std::optional<std::uint64_t>& budget_ms, const std::string& run_time,
                     ChatSyncReport& report, RunCounters& counters) {
  const std::string key = path_text(file.path);
  ChatFileWatermark w;
  if (auto it = state.files.find(key); it != state.files.end()) w = it->second;
  std::error_code ec;
  // A link is not followed out of the agent's folder: it is passed over like a file that
  // cannot be opened.
  if (!fs::is_regular_file(fs::symlink_status(file.path, ec)) || ec) return {};
  const auto size = fs::file_size(file.path, ec);
  if (ec) return {};
  const auto mtime = static_cast<std::int64_t>(file.modified_ms);
  if (w.last_modified_ms == mtime && w.last_byte_offset == size) {
    ++report.files_skipped_unchanged;
    return {};
  }
  std::uint64_t begin = w.last_byte_offset <= size ? w.last_byte_offset : 0;
  if (begin >= size) {
    ++report.files_skipped_unchanged;
    return {};
  }
  ++report.files_scanned;
  // Turns written in a project kept apart never reach the shared database. The catalog is
  // read once per run, and only by a run that reads something.
  if (!isolation) {
    auto loaded = projects::IsolationIndex::load(home);
    if (!loaded) return fail(loaded.error());
    isolation = std::move(*loaded);
  }
  // A resumed read may start inside a line passed over for its length; its rest is dropped.
  auto first = platform::FirstLine::drop_if_inside;
  if (begin == 0 && budget_ms && size > kTailWindowBytes) {
    begin = size - kTailWindowBytes;
    first = platform::FirstLine::drop;
  }
  auto window =
      platform::read_line_window(file.path, begin, kChatReadWindowBytes, kChatLineCapBytes, first);
  if (!window) return {};
  const bool no_line_feed =
      first == platform::FirstLine::drop && window->data.find('\n') == std::string::npos;
  if (window->next == begin || no_line_feed) {
    // Nothing complete yet: the unfinished line is read again once the agent ends it.
    ++report.files_skipped_unchanged;
    return {};
  }
  FileContext ctx;
  if (begin > 0) note_cwd(ctx, transcript_head_cwd(file.path), *isolation);
  const auto conversation = transcript_conversation_id(file.path);
  auto turns = lines_into_turns(*window, ctx, *isolation, file.agent_id, conversation, run_time);
  if (!turns.chunks.empty()) {
    auto written = storage::upsert_chunks(*store, std::move(turns.chunks), util::now_rfc3339());
    if (!written) return fail(written.error());
    report.turns_ingested += *written;
    counters.chunks_written[file.agent_id] += *written;
  }
  state.files[key] = ChatFileWatermark{mtime, turns.next};
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::string chat_sync_report_to_json(const ChatSyncReport& r) {
  return json::write_compact(record_kit::write_record_ordered(r));
}

std::unique_ptr<platform::FileLock> acquire_chat_sync_lock(const core::HomeLayout& home) {
  std::error_code ec;
  fs::create_directories(home.root(), ec);
  auto lock = std::make_unique<platform::FileLock>();
  if (!lock->try_acquire(home.root() / kChatSyncLockFile)) return nullptr;
  return lock;
}

Result<ChatSyncReport> sync_agent_chats(const core::HomeLayout& home, storage::DbRouter& router,
                                        std::optional<std::uint64_t> budget_ms) {
  if (!core::is_default_home(home)) return ChatSyncReport{};
  if (budget_ms) {
    if (!admit_budgeted_call(home.root())) return ChatSyncReport{};
    if (within_quiet_period(home, *budget_ms)) return ChatSyncReport{};
  }
  // The user may have turned transcript memory off; the onboarding import is not affected.
  if (!projects::load_memory_scope_config(home).memorize_chat_transcripts) return ChatSyncReport{};
  return ingest_agent_transcripts(home, router, discover_chat_agents(home), budget_ms);
}

Result<ChatSyncReport> ingest_agent_transcripts(const core::HomeLayout& home,
                                                storage::DbRouter& router,
                                                const std::vector<ChatAgentSource>& sources,
                                                std::optional<std::uint64_t> budget_ms) {
  ChatSyncReport refused;
  refused.skipped_locked = true;
  const auto lock = acquire_chat_sync_lock(home);
  if (!lock) return refused;
  const auto t0 = Clock::now();
  auto loaded = load_chat_sync_state(home);
  if (loaded.skip_run) return refused;
  ChatSyncState& state = loaded.state;
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  const auto store = (*shared)->store;
  const auto run_clock = std::chrono::system_clock::now();
  const std::string run_time = util::format_rfc3339(run_clock);
  const auto run_ms = std::max<std::int64_t>(
      0,
      std::chrono::duration_cast<std::chrono::milliseconds>(run_clock.time_since_epoch()).count());

  std::optional<projects::IsolationIndex> isolation;

  auto files = list_transcript_files(sources);
  std::ranges::stable_sort(files, std::greater<>{}, &TranscriptFile::modified_ms);
  RunCounters counters;
  for (const auto& f : files) ++counters.files_listed[f.agent_id];

  ChatSyncReport report;
  for (const auto& file : files) {
    if (budget_ms && report.files_scanned > 0 && util::elapsed_ms(t0) >= *budget_ms) {
      report.budget_exhausted = true;
      break;
    }
    if (auto done = sync_one_file(home, file, store, state, isolation, budget_ms, run_time, report,
                                  counters);
        !done) {
      return fail(done.error());
    }
  }

  for (const auto& source : sources) {
    auto [it, added] = state.agents.try_emplace(source.agent_id);
    auto& h = it->second;
    if (added) h.agent_id = source.agent_id;
    h.last_sync_at = run_time;
    h.last_sync_epoch_ms = run_ms;
    auto listed = counters.files_listed.find(source.agent_id);
    h.files_tracked = listed == counters.files_listed.end() ? 0 : listed->second;
    auto written = counters.chunks_written.find(source.agent_id);
    // A source listed twice is updated twice, as each pass adds its agent's turns.
    h.turns_total = saturating_add(h.turns_total,
                                   written == counters.chunks_written.end() ? 0 : written->second);
    h.healthy = true;
    h.last_error.reset();
  }
  if (auto saved = save_chat_sync_state(home, state); !saved) return fail(saved.error());
  if (report.turns_ingested > 0) {
    (void)mcp_log::append_mcp_log(
        home, mcp_log::McpLogLevel::Info, "CHAT", std::string("chat_sync"),
        fmt::format("Ingested {} cross-agent chat turn(s) from {} file(s)", report.turns_ingested,
                    report.files_scanned),
        nlohmann::json{{"files_scanned", report.files_scanned},
                       {"turns_ingested", report.turns_ingested}});
  }
  return report;
}

namespace {

class TranscriptChatImport final : public retrieval::ChatImportService {
 public:
  void sync_agent_chats(std::uint64_t budget_ms, storage::DbRouter& router) override {
    (void)importers::sync_agent_chats(router.home(), router, budget_ms);
  }
};

}  // namespace

std::shared_ptr<retrieval::ChatImportService> make_chat_import_service() {
  return std::make_shared<TranscriptChatImport>();
}

}  // namespace zorv::importers
