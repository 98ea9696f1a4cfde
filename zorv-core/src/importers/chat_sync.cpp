#include "importers/chat_sync.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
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
  std::size_t line_start = 0;  // offset in the read buffer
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
  // Where the consumed part of the buffer ends: its end, or the start of a user line still
  // waiting for its answer.
  std::size_t consumed = 0;
};

// The turns of the complete lines D[begin, end). A user message still unanswered at the end is
// left unconsumed so that it pairs with its answer once the agent writes it.
FileTurns lines_into_turns(std::string_view buffer, std::size_t begin, std::size_t end,
                           const std::string& agent, const std::string& conversation,
                           const std::string& run_time) {
  FileTurns out;
  out.consumed = end;
  std::optional<PendingUser> pending;
  std::size_t pos = begin;
  while (pos < end) {
    std::size_t eol = buffer.find('\n', pos);
    if (eol == std::string_view::npos || eol > end) eol = end;
    const std::size_t line_start = pos;
    const std::string raw = util::to_valid_utf8(buffer.substr(pos, eol - pos));
    pos = eol + 1;
    const auto line = trim(raw);
    if (line.empty()) continue;
    auto message = parse_transcript_line(line);
    if (!message) continue;
    if (message->role == "user") {
      pending = PendingUser{std::move(message->text), std::move(message->timestamp), line_start};
      continue;
    }
    if (message->role != "assistant") continue;
    std::string user_text;
    std::optional<std::string> user_ts;
    if (pending) {
      user_text = std::move(pending->text);
      user_ts = std::move(pending->timestamp);
      pending.reset();
    }
    auto turn = format_chat_turn(user_text, message->text);
    if (trim(turn).empty()) continue;
    const std::string ts = message->timestamp ? *message->timestamp : user_ts ? *user_ts : run_time;
    out.chunks.push_back(chat_chunk(agent, conversation, std::move(turn), ts));
  }
  if (pending) out.consumed = pending->line_start;
  return out;
}

struct RunCounters {
  std::map<std::string, std::uint64_t> files_listed;
  std::map<std::string, std::uint64_t> chunks_written;
};

// Reads one transcript from its watermark; an error only when the chunk write fails.
Status sync_one_file(const TranscriptFile& file, const storage::StorePtr& store,
                     ChatSyncState& state, const std::optional<std::uint64_t>& budget_ms,
                     const std::string& run_time, ChatSyncReport& report, RunCounters& counters) {
  const std::string key = path_text(file.path);
  ChatFileWatermark w;
  if (auto it = state.files.find(key); it != state.files.end()) w = it->second;
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto end_pos = in.tellg();
  if (end_pos < 0) return {};
  const auto size = static_cast<std::uint64_t>(end_pos);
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
  bool cut_front = false;
  if (begin == 0 && budget_ms && size > kTailWindowBytes) {
    begin = size - kTailWindowBytes;
    cut_front = true;
  }
  in.seekg(static_cast<std::streamoff>(begin));
  std::string data(size - begin, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in && !in.eof()) return {};
  data.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t last_lf = data.rfind('\n');
  if (last_lf == std::string::npos) {
    ++report.files_skipped_unchanged;
    return {};
  }
  const std::size_t complete = last_lf + 1;
  std::size_t text_begin = 0;
  if (cut_front) text_begin = data.find('\n') + 1;
  const auto conversation = transcript_conversation_id(file.path);
  auto turns = lines_into_turns(data, text_begin, complete, file.agent_id, conversation, run_time);
  if (!turns.chunks.empty()) {
    auto written = storage::upsert_chunks(*store, std::move(turns.chunks), util::now_rfc3339());
    if (!written) return fail(written.error());
    report.turns_ingested += *written;
    counters.chunks_written[file.agent_id] += *written;
  }
  // A pending question in a tail window's cut-off first line cannot exist: that line was
  // dropped, so the watermark never falls below the window's start.
  state.files[key] = ChatFileWatermark{mtime, begin + std::max(turns.consumed, text_begin)};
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
    if (auto done = sync_one_file(file, store, state, budget_ms, run_time, report, counters);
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

class TranscriptChatImport final : public federation::ChatImportService {
 public:
  void sync_agent_chats(std::uint64_t budget_ms, storage::DbRouter& router) override {
    (void)importers::sync_agent_chats(router.home(), router, budget_ms);
  }
};

}  // namespace

std::shared_ptr<federation::ChatImportService> make_chat_import_service() {
  return std::make_shared<TranscriptChatImport>();
}

}  // namespace zorv::importers
