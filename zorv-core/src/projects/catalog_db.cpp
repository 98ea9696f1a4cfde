#include "projects/catalog_db.hpp"

#include <filesystem>
#include <system_error>

#include "storage/settings_store.hpp"

namespace zorv::projects {

Result<std::optional<storage::Connection>> open_catalog_db(const HomeLayout& home) {
  const auto path = home.shared_db_path();
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    return std::optional<storage::Connection>{};
  }
  // The file exists, so the home root does too: the shared opener always opens here.
  return storage::open_shared_db_direct(home);
}

}  // namespace zorv::projects
