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

// One line of /proc/self/mountinfo: the folder of its file system (`device`, "major:minor")
// shown at `mount_point`; `root` is "/" unless a folder of it was bound there.
struct MountInfoEntry {
  std::string device;
  std::string root;
  std::string mount_point;
};

// The entries of a /proc/self/mountinfo text, fields unescaped; malformed lines skipped.
std::vector<MountInfoEntry> parse_mountinfo(std::string_view text);
// This process's table, read up to a bound; empty when it cannot be read. Read again only once
// the mounts changed (the kernel says so on the open file), so it is cheap to call often.
std::vector<MountInfoEntry> read_mountinfo();
// The other names of the absolute real path `real` when it lies on a bind mount: the same
// folder as seen through every other mount of its file system that shows it. A few at most.
std::vector<std::filesystem::path> bound_source_paths(const std::filesystem::path& real,
                                                      const std::vector<MountInfoEntry>& table);

}  // namespace zorv::platform
