#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/shared_library.hpp"
#include "storage/page_cache.hpp"
#include "storage/raw_connection.hpp"
#include "util/database_files.hpp"

namespace zorv::storage {

namespace {

CoreError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return CoreError::sqlite(sqlite3_errstr(rc), rc);
  return CoreError::sqlite(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

int open_flags(OpenMode mode) {
  // No link anywhere on the way to a database file: SQLite itself refuses one.
  constexpr int kCommon = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | kCommon;
    case OpenMode::ReadWriteCreateUri:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | kCommon;
    case OpenMode::ReadOnly:
      return SQLITE_OPEN_READONLY | kCommon;
  }
  return SQLITE_OPEN_READONLY | kCommon;
}

// Names SQLite gives a meaning of its own (an in-memory or temporary database, a URI) are
// passed on as they are.
bool names_a_file(const std::string& name) {
  return !name.empty() && name != ":memory:" && !name.starts_with("file:");
}

// The database's name with its folder resolved: a home or project reached through a link
// still opens, while a link at the file itself, or one swapped in on the way while SQLite
// opens it, is refused.
std::filesystem::path real_folder_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.filename().empty()) return path;
  const auto folder = std::filesystem::canonical(absolute.parent_path(), ec);
  if (ec) return path;
  return folder / absolute.filename();
}

// The start of the unix VFS's file object in the SQLite built into this program: its methods,
// its VFS, its inode record, then the descriptor.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

// The descriptor SQLite holds for the main file, checked to be the regular file `path` names
// now: a link or a swapped folder on the way while it opened would have led it to
// another file, which is then never written. Any doubt (another VFS, a descriptor that does not
// answer) refuses the file.
Status check_opened_file(sqlite3* db, const std::string& path) {
  const auto refused = [&](std::string_view why) {
    return fail(CoreError::sqlite(
        fmt::format("'{}' {}; a database is opened only as a regular file at its own path",
                    error::lossy_path(path), why),
        SQLITE_CANTOPEN));
  };
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return refused("cannot be examined");
  }
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs == nullptr || std::string_view(vfs->zName) != "unix") {
    return refused("cannot be examined");
  }
  const int fd = reinterpret_cast<const UnixFileHead*>(file)->fd;
  const auto held = util::descriptor_facts(fd);
  if (!held) return refused("cannot be examined");
  const auto named = util::path_facts_no_follow(path);
  if (!named || held->device != named->device || held->inode != named->inode) {
    return refused("is not the file its path names");
  }
  if (!held->regular) return refused("is not a regular file");
  const auto real = util::descriptor_path(fd);
  if (!real || real->native() != path) return refused("is not the file its path names");
  return {};
}

Status load_vec_extension() {
  std::vector<std::filesystem::path> candidates;
  if (auto dir = platform::executable_dir()) candidates.push_back(*dir / "vec0.so");
#ifdef ZORV_VEC0_PATH
  candidates.emplace_back(ZORV_VEC0_PATH);
#endif
  std::string tried;
  for (const auto& path : candidates) {
    // Only absolute paths: a relative one would be looked up from the current directory.
    if (!path.is_absolute()) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      tried += fmt::format("{}{}: not found", tried.empty() ? "" : "; ", error::lossy_path(path));
      continue;
    }
    auto lib = platform::load_shared_library(path);
    if (!lib) {
      tried +=
          fmt::format("{}{}: {}", tried.empty() ? "" : "; ", error::lossy_path(path), lib.error());
      continue;
    }
    // The library stays loaded for the life of the process: SQLite calls into it.
    void* entry = platform::shared_library_symbol(*lib, "sqlite3_vec_init");
    if (entry == nullptr) {
      return fail(CoreError::sqlite(
          fmt::format("sqlite3_vec_init not found in {}", error::lossy_path(path)), SQLITE_ERROR));
    }
    using EntryPoint = void (*)();
    // Registering starts SQLite, which then takes no more configuration.
    (void)install_page_cache();
    const int rc = sqlite3_auto_extension(reinterpret_cast<EntryPoint>(entry));
    if (rc != SQLITE_OK) return fail(error_of(nullptr, rc));
    return {};
  }
  return fail(
      CoreError::sqlite(fmt::format("sqlite-vec extension not loaded ({})", tried), SQLITE_ERROR));
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  const bool file_name = names_a_file(path.native());
  const std::string name = file_name ? real_folder_of(path).native() : path.native();
  // Before SQLite starts: the opening below starts it.
  (void)install_page_cache();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, open_flags(mode), nullptr);
  if (rc != SQLITE_OK) {
    CoreError err = db ? error_of(db, rc) : error_of(nullptr, rc);
    if (db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK) {
      err = CoreError::sqlite(
          fmt::format("'{}' is a symbolic link or lies behind one; a database is opened only as "
                      "a regular file at its own path",
                      error::lossy_path(name)),
          SQLITE_CANTOPEN_SYMLINK);
    }
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  if (file_name) {
    if (auto checked = check_opened_file(db, name); !checked) {
      sqlite3_close_v2(db);
      return fail(checked.error());
    }
  }
  sqlite3_extended_result_codes(db, 1);
  // Plans never depend on bound values. Without this, a statement whose parameter decides a
  // LIKE or a small-integer estimate is compiled again whenever a rebind changes it: the
  // full-text module's own segment lookup (`segid=?`) recompiled itself about thirty times a
  // search on a home of a thousand chunks, a fifth of the whole call.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  return Connection(db);
}

// The connection's compiled statements by text, most recently used first. A statement lent to
// a caller stays in the cache but is not lent again until it comes back: a second use of the
// same text meanwhile (a nested read) gets a statement of its own.
struct StatementCache {
  struct Entry {
    std::string sql;
    Statement stmt;
    bool lent = false;
  };
  std::list<Entry> entries;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_text;
};

Connection::Connection(sqlite3* db) noexcept : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() noexcept {
  cache_.reset();
  // close_v2 defers the close until the last statement is finalised instead of failing.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string what = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return fail(CoreError::sqlite(std::move(what), sqlite3_extended_errcode(db_)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(CoreError::sqlite("statement too long", SQLITE_TOOBIG));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  if (stmt == nullptr) return fail(CoreError::sqlite("empty statement", SQLITE_MISUSE));
  return Statement(db_, stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto& cache = *cache_;
  if (auto it = cache.by_text.find(sql); it != cache.by_text.end()) {
    auto entry = it->second;
    if (!entry->lent) {
      cache.entries.splice(cache.entries.begin(), cache.entries, entry);
      entry->lent = true;
      return CachedStatement(&entry->stmt, &entry->lent);
    }
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    return CachedStatement(std::move(*stmt));
  }
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (cache.entries.size() >= kStatementCacheCapacity) {
    // The least recently used statement that nobody holds makes room; when all are held, this
    // one is compiled for its use alone.
    auto victim = std::find_if(cache.entries.rbegin(), cache.entries.rend(),
                               [](const StatementCache::Entry& e) { return !e.lent; });
    if (victim == cache.entries.rend()) return CachedStatement(std::move(*stmt));
    auto doomed = std::next(victim).base();
    cache.by_text.erase(std::string_view(doomed->sql));
    cache.entries.erase(doomed);
  }
  cache.entries.push_front(StatementCache::Entry{std::string(sql), std::move(*stmt), true});
  auto entry = cache.entries.begin();
  cache.by_text.emplace(std::string_view(entry->sql), entry);
  return CachedStatement(&entry->stmt, &entry->lent);
}

bool Connection::autocommit() const noexcept {
  return sqlite3_get_autocommit(db_) != 0;
}
std::int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const noexcept {
  return sqlite3_changes64(db_);
}
CoreError Connection::last_error() const {
  return CoreError::sqlite(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind(index, std::string_view(*value));
}

Status Statement::bind(int index, const std::optional<double>& value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob, not NULL, for an empty span.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db_, rc));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Status Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Status Statement::clear_bindings() {
  const int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

int Statement::parameter_count() const noexcept {
  return sqlite3_bind_parameter_count(stmt_);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : lent_(std::exchange(other.lent_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(std::move(other.owned_)) {
  other.owned_.reset();
}

CachedStatement::~CachedStatement() {
  if (lent_ == nullptr) return;
  // A failed step leaves its error on reset; the caller already has that error.
  (void)lent_->reset();
  (void)lent_->clear_bindings();
  if (in_use_ != nullptr) *in_use_ = false;
}

int Statement::column_count() const noexcept {
  return sqlite3_column_count(stmt_);
}

ColumnType Statement::column_type(int index) const noexcept {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

CoreError Statement::type_error(int index, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return CoreError::sqlite(
      fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                  type_name(sqlite3_column_type(stmt_, index)), index, name ? name : "?", wanted),
      SQLITE_MISMATCH);
}

Result<std::string> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::sqlite(fmt::format("Invalid column index: {}", index), SQLITE_RANGE));
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(type_error(index, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::string>{};
  }
  auto text = column_text(index);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::sqlite(fmt::format("Invalid column index: {}", index), SQLITE_RANGE));
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
    return fail(type_error(index, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<bool> Statement::column_bool(int index) const {
  auto v = column_int64(index);
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<double> Statement::column_double(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::sqlite(fmt::format("Invalid column index: {}", index), SQLITE_RANGE));
  }
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return fail(type_error(index, "Real"));
}

Result<std::optional<double>> Statement::column_optional_double(int index) const {
  if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<double>{};
  }
  auto v = column_double(index);
  if (!v) return fail(v.error());
  return std::optional<double>(*v);
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::sqlite(fmt::format("Invalid column index: {}", index), SQLITE_RANGE));
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return fail(type_error(index, "Blob"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- read cancellation ----

namespace {

// Virtual-machine steps between two looks at the flag: often enough to stop within
// microseconds, rare enough to cost nothing measurable.
constexpr int kCancelCheckSteps = 1000;

thread_local const std::atomic<bool>* current_cancel_flag = nullptr;

int check_read_cancel(void*) {
  return read_cancel_requested() ? 1 : 0;
}

}  // namespace

ReadCancelScope::ReadCancelScope(std::shared_ptr<const std::atomic<bool>> flag)
    : flag_(std::move(flag)), previous_(current_cancel_flag) {
  if (flag_) current_cancel_flag = flag_.get();
}

ReadCancelScope::~ReadCancelScope() {
  current_cancel_flag = previous_;
}

bool read_cancel_requested() noexcept {
  const auto* flag = current_cancel_flag;
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

CoreError read_cancelled_error() {
  return CoreError::sqlite("interrupted", SQLITE_INTERRUPT);
}

void watch_read_cancel(Connection& conn) {
  sqlite3_progress_handler(RawConnection::handle(conn), kCancelCheckSteps, &check_read_cancel,
                           nullptr);
}

// ---- sqlite-vec ----

Status register_sqlite_vec() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] { outcome = load_vec_extension(); });
  return outcome;
}

std::string_view sqlite_library_version() noexcept {
  return sqlite3_libversion();
}

}  // namespace zorv::storage
