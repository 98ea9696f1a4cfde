#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "error/core_error.hpp"
#include "util/unique_fd.hpp"

namespace zorv::platform {

enum class DirChangeKind : std::uint8_t { Create, Modify, Remove, Other };

// One change in the watched folder: its kind and the name of the file concerned, when the
// system reports one.
struct DirChange {
  DirChangeKind kind = DirChangeKind::Other;
  std::optional<std::string> name;
};

// Change notifications for one folder, not recursive (inotify). The handler runs on the
// watcher's own thread; destroying the watcher stops it.
class DirWatcher {
 public:
  using Handler = std::function<void(const DirChange&)>;

  static Result<std::unique_ptr<DirWatcher>> watch(const std::filesystem::path& dir,
                                                   Handler handler);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

 private:
  DirWatcher(util::UniqueFd inotify_fd, util::UniqueFd stop_fd, Handler handler);
  void run();

  util::UniqueFd inotify_fd_;
  util::UniqueFd stop_fd_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace zorv::platform
