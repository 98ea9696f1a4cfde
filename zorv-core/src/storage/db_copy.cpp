/*
 * Copies a SQLite database through the online backup API and checks a database file for damage.
 * The copy opens its own connection to each file, asks for all pages in one step and repeats that
 * step while a lock is in the way. The check is separate: copy_database does not run it on the
 * result.
 */
#include "storage/db_copy.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "storage/raw_connection.hpp"
#include "storage/sqlite.hpp"

namespace zorv::storage {

namespace {

constexpr auto kBusyBudget = std::chrono::seconds(30);

CoreError backup_error(sqlite3* db, int rc) {
  return CoreError::sqlite(sqlite3_errmsg(db), rc);
}

}  // namespace

Status copy_database(const std::filesystem::path& source, const std::filesystem::path& dest) {
  auto from = Connection::open(source, OpenMode::ReadOnly);
  if (!from) return fail(from.error());
  auto to = Connection::open(dest, OpenMode::ReadWriteCreate);
  if (!to) return fail(to.error());
  sqlite3* src = RawConnection::handle(*from);
  sqlite3* dst = RawConnection::handle(*to);
  sqlite3_busy_timeout(dst, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  // A failed init leaves its error on the destination connection, so the code and message are read
  // from dst, not src.
  if (backup == nullptr) return fail(backup_error(dst, sqlite3_errcode(dst)));
  const auto deadline = std::chrono::steady_clock::now() + kBusyBudget;
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (rc != SQLITE_OK) break;
  }
  // Finishing releases the backup on success and failure alike, and must come before the two
  // connections close on return.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(backup_error(dst, rc));
  return {};
}

Result<bool> database_is_intact(const std::filesystem::path& path) {
  auto db = Connection::open(path, OpenMode::ReadOnly);
  if (!db) return fail(db.error());
  auto stmt = db->prepare("PRAGMA integrity_check");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  // A damaged database answers with descriptions of its problems instead of "ok", so the first row
  // is enough to decide.
  auto text = stmt->column_text(0);
  return text && *text == "ok";
}

}  // namespace zorv::storage
