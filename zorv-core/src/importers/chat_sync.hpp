#pragma once

// The incremental chat sync: every user/assistant exchange the agents appended to their
// transcripts since the last run becomes one chat chunk of the shared database.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "importers/transcripts.hpp"
#include "platform/file_lock.hpp"
#include "record_kit/record.hpp"
#include "retrieval/retrieval_services.hpp"
#include "storage/db_router.hpp"

namespace zorv::importers {

// Bytes a budgeted run reads of a transcript it has never read.
inline constexpr std::uint64_t kTailWindowBytes = 262'144;
// Bytes one run reads of one transcript from its watermark; a file that grew by more is taken
// up by the next runs, window after window.
inline constexpr std::size_t kChatReadWindowBytes = 4 * 1024 * 1024;
// A line longer than this (a pasted log, a tool's whole output) is passed over, never held.
inline constexpr std::size_t kChatLineCapBytes = 1024 * 1024;
inline constexpr std::string_view kChatSyncLockFile = "chat_sync.lock";

struct ChatSyncReport {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped_unchanged = 0;
  std::uint64_t turns_ingested = 0;
  bool budget_exhausted = false;
  bool skipped_locked = false;

  friend bool operator==(const ChatSyncReport&, const ChatSyncReport&) = default;
};

// Compact JSON, keys in field order.
std::string chat_sync_report_to_json(const ChatSyncReport& report);

// Runs only on the default home. A call with a budget (milliseconds) is a cheap no-op while a
// budgeted call for this home began less than 3 s ago or a run saved its state recently (10 s,
// 45 s for budgets of 500 ms or more); a call without one always runs.
Result<ChatSyncReport> sync_agent_chats(const core::HomeLayout& home, storage::DbRouter& router,
                                        std::optional<std::uint64_t> budget_ms);
// The run proper, under the chat sync lock.
Result<ChatSyncReport> ingest_agent_transcripts(const core::HomeLayout& home,
                                                storage::DbRouter& router,
                                                const std::vector<ChatAgentSource>& sources,
                                                std::optional<std::uint64_t> budget_ms);
// The open, exclusively locked `chat_sync.lock`; nothing when another run holds it.
std::unique_ptr<platform::FileLock> acquire_chat_sync_lock(const core::HomeLayout& home);

// Context retrieval's chat import: the sync with the router's home, its outcome dropped.
std::shared_ptr<retrieval::ChatImportService> make_chat_import_service();

}  // namespace zorv::importers

namespace zorv::record_kit {

ZORV_RECORD(importers::ChatSyncReport, "ChatSyncReport",
            required("files_scanned", &R::files_scanned),
            required("files_skipped_unchanged", &R::files_skipped_unchanged),
            required("turns_ingested", &R::turns_ingested),
            required("budget_exhausted", &R::budget_exhausted),
            required("skipped_locked", &R::skipped_locked));

}  // namespace zorv::record_kit
