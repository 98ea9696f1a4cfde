#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "record_kit/record.hpp"

namespace zorv::git_memory {

// The result of one git operation on a repository (the memory home or the skills
// repository): `action` "init", "pull" or "push".
struct GitSyncResult {
  std::string action;
  std::optional<std::string> remote_url;
  std::string branch;
  bool committed = false;
  std::string output;
};
// Keys in field order: action, remote_url (null when absent), branch, committed, output.
std::string git_sync_result_to_json(const GitSyncResult& result);

}  // namespace zorv::git_memory

namespace zorv::record_kit {

template <>
struct RecordInfo<git_memory::GitSyncResult> {
  static constexpr std::string_view name = "GitSyncResult";
  static constexpr std::string_view type_id = "GitSyncResult";
  static const auto& fields() {
    using R = git_memory::GitSyncResult;
    static const auto f =
        std::tuple{required("action", &R::action), nullable("remote_url", &R::remote_url),
                   required("branch", &R::branch), required("committed", &R::committed),
                   required("output", &R::output)};
    return f;
  }
};

}  // namespace zorv::record_kit
