#include "util/database_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zorv::util {

namespace fs = std::filesystem;

namespace {

// The files SQLite keeps beside a database, each protected like the database itself.
constexpr std::array<std::string_view, 4> kSuffixes = {"", "-wal", "-shm", "-journal"};

bool is_database_name(std::string_view name) {
  for (const auto suffix : kSuffixes) {
    const std::string ending = fmt::format(".db{}", suffix);
    if (name.size() > ending.size() && name.ends_with(ending)) return true;
  }
  return false;
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a folder looked like: a file created, removed or renamed in it changes these.
struct FolderStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
};

FolderStamp stamp_of(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The protected identities as they were, and the folders they were found in. A file's inode
// changes only when a file is created or renamed at its name, which changes its folder, so
// the set stands while every folder's stamp does. A stamp younger than the clock's coarse
// step when the set was made may hide a later change in the same step: such a set is used
// once and then made again.
struct Snapshot {
  std::uint64_t claims_version = 0;
  std::vector<std::pair<fs::path, FolderStamp>> folders;
  std::set<Identity> identities;
  bool settled = false;
};

constexpr auto kSettleTime = std::chrono::seconds(1);

class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  void claim_database(const fs::path& path) { change(databases_, path, +1); }
  void release_database(const fs::path& path) { change(databases_, path, -1); }
  void claim_home(const fs::path& path) { change(homes_, path, +1); }
  void release_home(const fs::path& path) { change(homes_, path, -1); }

  bool holds(const Identity& id) {
    std::shared_ptr<const Snapshot> snapshot;
    {
      std::lock_guard lock(mu_);
      if (databases_.empty() && homes_.empty()) return false;
      if (snapshot_ && snapshot_->claims_version == version_) snapshot = snapshot_;
    }
    if (snapshot && snapshot->settled && still_current(*snapshot)) {
      return snapshot->identities.contains(id);
    }
    std::vector<fs::path> databases;
    std::vector<fs::path> homes;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& [path, count] : databases_) databases.push_back(path);
      for (const auto& [path, count] : homes_) homes.push_back(path);
      version = version_;
    }
    auto fresh = std::make_shared<const Snapshot>(make_snapshot(version, databases, homes));
    const bool held = fresh->identities.contains(id);
    std::lock_guard lock(mu_);
    if (version == version_) snapshot_ = std::move(fresh);
    return held;
  }

 private:
  void change(std::map<fs::path, int>& claims, const fs::path& path, int by) {
    std::lock_guard lock(mu_);
    auto& count = claims[path];
    count += by;
    if (count <= 0) claims.erase(path);
    ++version_;
  }

  static bool still_current(const Snapshot& snapshot) {
    for (const auto& [dir, stamp] : snapshot.folders) {
      if (stamp_of(dir) != stamp) return false;
    }
    return true;
  }

  static Snapshot make_snapshot(std::uint64_t version, const std::vector<fs::path>& databases,
                                const std::vector<fs::path>& homes) {
    Snapshot out;
    out.claims_version = version;
    std::set<fs::path> folders;
    const auto add = [&](const fs::path& file) {
      if (auto id = identity_of(file)) out.identities.insert(*id);
    };
    // The stamps are taken before the files are looked at, so a change while they are
    // looked at shows as a changed stamp next time.
    for (const auto& db : databases) folders.insert(db.parent_path());
    for (const auto& home : homes) {
      folders.insert(home);
      folders.insert(home / "agents");
    }
    for (const auto& dir : folders) out.folders.emplace_back(dir, stamp_of(dir));
    for (const auto& db : databases) {
      for (const auto suffix : kSuffixes) {
        fs::path name = db;
        name += std::string(suffix);
        add(name);
      }
    }
    for (const auto& home : homes) {
      for (const auto& dir : {home, home / "agents"}) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        while (const dirent* entry = ::readdir(d)) {
          if (is_database_name(entry->d_name)) add(dir / entry->d_name);
        }
        ::closedir(d);
      }
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto settled_before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - kSettleTime).count();
    out.settled = true;
    for (const auto& [dir, stamp] : out.folders) {
      if (stamp.present && (stamp.mtime_ns > settled_before || stamp.ctime_ns > settled_before)) {
        out.settled = false;
      }
    }
    return out;
  }

  // Guards the claims, version_ and snapshot_; every method may be called from any thread.
  std::mutex mu_;
  std::map<fs::path, int> databases_;
  std::map<fs::path, int> homes_;
  std::uint64_t version_ = 0;
  std::shared_ptr<const Snapshot> snapshot_;
};

fs::path claim_key(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal();
}

}  // namespace

DatabaseFileClaim::DatabaseFileClaim(fs::path db_path) : path_(claim_key(db_path)) {
  Registry::instance().claim_database(path_);
}

DatabaseFileClaim::~DatabaseFileClaim() {
  Registry::instance().release_database(path_);
}

HomeDatabasesClaim::HomeDatabasesClaim(fs::path home_root) : root_(claim_key(home_root)) {
  Registry::instance().claim_home(root_);
}

HomeDatabasesClaim::~HomeDatabasesClaim() {
  Registry::instance().release_home(root_);
}

bool is_database_identity(std::uint64_t device, std::uint64_t inode) {
  return Registry::instance().holds(Identity{device, inode});
}

std::string database_refusal_text(const fs::path& path) {
  return fmt::format("'{}' is a database of this Zorv home; it is read through SQLite only",
                     error::lossy_path(path));
}

std::optional<std::string> database_refusal(const fs::path& path) {
  const auto id = identity_of(path);
  if (!id || !is_database_identity(id->first, id->second)) return std::nullopt;
  return database_refusal_text(path);
}

Status refuse_database_file(const fs::path& path) {
  if (auto refusal = database_refusal(path)) return fail(CoreError::io(std::move(*refusal)));
  return {};
}

namespace {

OpenError system_error(int code) {
  const std::string text = std::error_code(code, std::generic_category()).message();
  if (code == ENOENT || code == ENOTDIR) return {OpenFailure::NotFound, code, text};
  if (code == EEXIST) return {OpenFailure::Exists, code, text};
  return {OpenFailure::Io, code, text};
}

int open_retrying(const char* path, int flags, unsigned mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr int kCreateFlags = O_CREAT | O_EXCL;

FileFacts facts_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_nlink), S_ISREG(st.st_mode)};
}

}  // namespace

std::optional<FileFacts> descriptor_facts(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return facts_of(st);
}

std::optional<FileFacts> path_facts_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_of(st);
}

std::optional<fs::path> descriptor_path(int fd) {
  // Read without asking the link's length first (one call, not two): a name that fills the
  // buffer may have been cut, and is read again into a larger one.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(std::move(buffer));
    }
    if (buffer.size() >= (std::size_t{1} << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<GuardedFile, OpenError> open_guarded(const fs::path& path,
                                                   const GuardedOpen& request) {
  const bool create = (request.flags & O_CREAT) != 0;
  // A name that is free when looked at can be taken before the exclusive create; then the
  // file there is looked at as any other. Twice more is plenty for a name that is not fought
  // over; one that is gets the system's "file exists".
  for (int attempt = 0; attempt < 3; ++attempt) {
    int ref_flags = O_PATH | O_CLOEXEC;
    if (request.final_link == FinalLink::Refuse) ref_flags |= O_NOFOLLOW;
    const UniqueFd ref(open_retrying(path.c_str(), ref_flags, 0));
    if (ref.get() < 0) {
      const int err = errno;
      if (err != ENOENT || !create) return std::unexpected(system_error(err));
      const int flags = (request.flags & ~O_TRUNC) | kCreateFlags | O_NOFOLLOW | O_CLOEXEC;
      const int fd = open_retrying(path.c_str(), flags, request.mode);
      if (fd < 0) {
        if (errno == EEXIST && (request.flags & O_EXCL) == 0) continue;
        return std::unexpected(system_error(errno));
      }
      GuardedFile out;
      out.fd_.reset(fd);
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        out.device_ = static_cast<std::uint64_t>(st.st_dev);
        out.inode_ = static_cast<std::uint64_t>(st.st_ino);
        out.size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
      }
      return out;
    }
    struct stat st {};
    if (::fstat(ref.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(OpenError{OpenFailure::Link, ELOOP, "is a symbolic link"});
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(OpenError{OpenFailure::NotRegular, 0, "not a regular file"});
    }
    if (is_database_identity(static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino))) {
      return std::unexpected(OpenError{OpenFailure::Database, 0, database_refusal_text(path)});
    }
    if (create && (request.flags & O_EXCL) != 0) {
      return std::unexpected(system_error(EEXIST));
    }
    if (request.inside) {
      const auto real = descriptor_path(ref.get());
      if (!real || !request.inside(*real)) {
        return std::unexpected(OpenError{OpenFailure::Outside, 0, "outside its root"});
      }
    }
    // The reference names this very file, wherever its path leads by now.
    const std::string through = "/proc/self/fd/" + std::to_string(ref.get());
    const int flags = (request.flags & ~(kCreateFlags | O_NOFOLLOW)) | O_CLOEXEC;
    const int fd = open_retrying(through.c_str(), flags, 0);
    if (fd < 0) return std::unexpected(system_error(errno));
    GuardedFile out;
    out.fd_.reset(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      // Cannot happen while /proc is the process file system; the file is the checked one
      // or the open fails, and a file that was checked is no database.
      return std::unexpected(OpenError{OpenFailure::Io, 0, "the file changed while it was opened"});
    }
    out.device_ = static_cast<std::uint64_t>(opened.st_dev);
    out.inode_ = static_cast<std::uint64_t>(opened.st_ino);
    out.size_ = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
    return out;
  }
  return std::unexpected(system_error(EEXIST));
}

CoreError open_error_to_core(const OpenError& error, const fs::path& path) {
  if (error.kind == OpenFailure::Database) return CoreError::io(error.reason);
  if (error.code != 0 && error.kind != OpenFailure::Link)
    return CoreError::io(std::error_code(error.code, std::generic_category()), path);
  return CoreError::io(fmt::format("{}: {}", error::lossy_path(path), error.reason));
}

Result<GuardedFile> open_guarded_file(const fs::path& path, const GuardedOpen& request) {
  auto opened = open_guarded(path, request);
  if (!opened) return fail(open_error_to_core(opened.error(), path));
  return std::move(*opened);
}

}  // namespace zorv::util
