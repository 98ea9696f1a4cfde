#include "platform/mounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

namespace zorv::platform {

namespace {

constexpr std::array<std::string_view, 9> kLocalDiskTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "vfat", "exfat", "ntfs3"};

constexpr std::array<std::string_view, 37> kPseudoOrNetworkTypes = {
    "proc",      "sysfs",      "devtmpfs", "devpts",      "tmpfs",     "ramfs",      "cgroup",
    "cgroup2",   "securityfs", "debugfs",  "tracefs",     "configfs",  "fusectl",    "mqueue",
    "hugetlbfs", "pstore",     "bpf",      "binfmt_misc", "autofs",    "efivarfs",   "rpc_pipefs",
    "nsfs",      "overlay",    "squashfs", "nfs",         "nfs4",      "cifs",       "smb3",
    "smbfs",     "9p",         "afs",      "ceph",        "glusterfs", "fuse.sshfs", "fuse.rclone",
    "fuse.s3fs", "davfs"};

// Octal escapes of /proc/self/mounts (space, tab, newline, backslash).
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (std::ranges::all_of(oct, [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_below(std::string_view path, std::string_view parent) {
  if (parent == "/") return path != "/";
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '/';
}

// `path` lies at or below `folder`, both absolute and normal: the part below, else none.
std::optional<std::filesystem::path> part_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last element of a folder ending in '/'
    if (p == path.end() || *p != *f) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

// A mountinfo table is a few KiB; more than this is not read.
constexpr std::size_t kMaxMountInfoBytes = std::size_t{4} << 20;
// Other names of one folder worth trying.
constexpr std::size_t kMaxBoundSources = 16;

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, fs_type;
    if (!(fields >> device >> mount_point >> fs_type)) continue;
    out.push_back({unescape(mount_point), fs_type});
  }
  return out;
}

std::vector<MountEntry> read_mounts() {
  std::ifstream in("/proc/self/mounts");
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  return parse_mounts(buf.str());
}

std::vector<std::string> fixed_drive_roots(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> local;
  for (const auto& m : mounts) {
    if (std::ranges::find(kLocalDiskTypes, m.fs_type) == kLocalDiskTypes.end()) continue;
    if (std::ranges::find(local, m.mount_point) != local.end()) continue;
    local.push_back(m.mount_point);
  }
  std::vector<std::string> roots;
  for (const auto& m : local) {
    const bool nested = std::ranges::any_of(
        local, [&](const std::string& other) { return other != m && is_below(m, other); });
    if (!nested) roots.push_back(m);
  }
  if (roots.empty()) roots.emplace_back("/");
  return roots;
}

std::vector<std::string> list_fixed_drive_roots() {
  return fixed_drive_roots(read_mounts());
}

bool is_pseudo_or_network_fs(std::string_view fs_type) {
  return std::ranges::find(kPseudoOrNetworkTypes, fs_type) != kPseudoOrNetworkTypes.end();
}

bool is_pseudo_or_network_mount_point(const std::filesystem::path& folder) {
  struct stat self {};
  struct stat parent {};
  if (::lstat(folder.c_str(), &self) != 0) return false;
  if (::stat(folder.parent_path().c_str(), &parent) != 0) return false;
  if (self.st_dev == parent.st_dev) return false;
  // Only mount points reach here, so the table is read rarely.
  const auto mounts = read_mounts();
  const std::string text = folder.lexically_normal().string();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mount_point == text) return is_pseudo_or_network_fs(it->fs_type);
  }
  return false;
}

std::vector<MountInfoEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountInfoEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    if (!root.starts_with('/') || !mount_point.starts_with('/')) continue;
    out.push_back({device, unescape(root), unescape(mount_point)});
  }
  return out;
}

namespace {

// The table read last and the open file it came from. The kernel marks that file (POLLPRI) when
// a mount of this process's namespace changes, so the table is read again only then: a call on
// every routed request costs one poll, and a mount made a moment ago is still seen.
struct MountInfoCache {
  std::mutex mu;
  int fd = -1;
  std::vector<MountInfoEntry> table;
};

std::optional<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  std::array<char, 16384> block{};
  while (text.size() < kMaxMountInfoBytes) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

std::vector<MountInfoEntry> read_mountinfo() {
  // Never destroyed: a thread may still route a call while the process exits.
  static auto* cache = new MountInfoCache;
  std::lock_guard lock(cache->mu);
  if (cache->fd >= 0) {
    pollfd watch{cache->fd, POLLPRI, 0};
    int ready = 0;
    do {
      ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return cache->table;
  } else {
    cache->fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (cache->fd < 0) return {};
  }
  auto text = read_from_start(cache->fd);
  if (!text) {
    ::close(cache->fd);
    cache->fd = -1;
    cache->table.clear();
    return {};
  }
  cache->table = parse_mountinfo(*text);
  return cache->table;
}

std::vector<std::filesystem::path> bound_source_paths(const std::filesystem::path& real,
                                                      const std::vector<MountInfoEntry>& table) {
  namespace fs = std::filesystem;
  // The mount `real` is seen through: the deepest mount point above it, the later of equals
  // (a mount stacked on another hides it).
  const MountInfoEntry* holder = nullptr;
  fs::path below;
  std::size_t depth = 0;
  for (const auto& entry : table) {
    const fs::path point = fs::path(entry.mount_point).lexically_normal();
    auto rest = part_below(real, point);
    if (!rest) continue;
    const auto d = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
    if (holder == nullptr || d >= depth) {
      holder = &entry;
      below = *rest;
      depth = d;
    }
  }
  std::vector<fs::path> out;
  if (holder == nullptr || holder->root == "/") return out;
  const fs::path inside = (fs::path(holder->root) / below).lexically_normal();
  for (const auto& entry : table) {
    if (&entry == holder || entry.device != holder->device) continue;
    auto rest = part_below(inside, fs::path(entry.root).lexically_normal());
    if (!rest) continue;
    fs::path name = (fs::path(entry.mount_point) / *rest).lexically_normal();
    while (name.has_relative_path() && name.filename().empty()) name = name.parent_path();
    if (name == real || std::ranges::find(out, name) != out.end()) continue;
    out.push_back(std::move(name));
    if (out.size() >= kMaxBoundSources) break;
  }
  return out;
}

}  // namespace zorv::platform
