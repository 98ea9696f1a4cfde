#pragma once

#include <atomic>
#include <chrono>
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

  // With `settle` above zero, the changes after a handled batch are read no sooner than that
  // long after it: a file written again and again meanwhile reaches the handler as one change
  // (the system folds repeats not yet read) and the thread wakes once, not once a write.
  static Result<std::unique_ptr<DirWatcher>> watch(
      const std::filesystem::path& dir, Handler handler,
      std::chrono::milliseconds settle = std::chrono::milliseconds(0));
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

 private:
  DirWatcher(util::UniqueFd inotify_fd, util::UniqueFd stop_fd, Handler handler,
             std::chrono::milliseconds settle);
  void run();
  // Sleeps `settle_`; false when the watcher is stopped meanwhile.
  bool settle() const;

  util::UniqueFd inotify_fd_;
  util::UniqueFd stop_fd_;
  Handler handler_;
  std::chrono::milliseconds settle_;
  std::thread thread_;
};

}  // namespace zorv::platform
