#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zorv::testing {

// Whether this process holds a POSIX lock on `file`'s inode, read from the `lock:` lines of
// /proc/self/fdinfo for each of its descriptors of that inode (a lock shows under the
// descriptor it was taken through). The kernel writes one descriptor's fdinfo whole, while
// /proc/locks comes in pieces as the machine's lock table changes and can miss a lock that is
// held.
inline bool holds_posix_lock(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_ino != want.st_ino || st.st_dev != want.st_dev) continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / entry.path().filename());
    std::string line;
    // "lock:\t1: POSIX  ADVISORY  WRITE 1234 08:01:5678 1024 1024"
    while (std::getline(info, line)) {
      std::istringstream words(line);
      std::string tag, id, kind;
      words >> tag >> id >> kind;
      if (tag == "lock:" && kind == "POSIX") return true;
    }
  }
  return false;
}

}  // namespace zorv::testing
