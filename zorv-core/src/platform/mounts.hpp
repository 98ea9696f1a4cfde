#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The mount table as the project scan needs it: which folders are the roots of the machine's
// own disks, and which folders are the mount points of pseudo or network file systems.
namespace zorv::platform {

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
};

// The entries of a /proc/self/mounts text, mount points unescaped (\040 and the like).
std::vector<MountEntry> parse_mounts(std::string_view text);
std::vector<MountEntry> read_mounts();

// Mount points of local block-device file systems in table order, each one below another
// kept one dropped; "/" when there is none.
std::vector<std::string> fixed_drive_roots(const std::vector<MountEntry>& mounts);
std::vector<std::string> list_fixed_drive_roots();

// Kernel, memory and network file systems (proc, tmpfs, nfs, cifs, sshfs...).
bool is_pseudo_or_network_fs(std::string_view fs_type);
// A folder whose device differs from its parent's and whose mount entry is such a file system.
bool is_pseudo_or_network_mount_point(const std::filesystem::path& folder);

}  // namespace zorv::platform
