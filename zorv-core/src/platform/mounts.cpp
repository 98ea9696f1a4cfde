#include "platform/mounts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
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

}  // namespace zorv::platform
