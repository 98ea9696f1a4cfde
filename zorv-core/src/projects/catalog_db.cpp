#include "projects/catalog_db.hpp"

#include <filesystem>
#include <system_error>

#include "storage/schema.hpp"
#include "storage/writer_queue.hpp"

namespace zorv::projects {

Result<std::optional<storage::Connection>> open_catalog_db(const HomeLayout& home) {
  using storage::Connection;
  const auto path = home.shared_db_path();
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::optional<Connection>{};
  if (auto vec = storage::register_sqlite_vec(); !vec) return fail(vec.error());
  auto conn = Connection::open(path, storage::OpenMode::ReadWriteCreateUri);
  if (!conn) return fail(conn.error());
  if (auto budget = storage::apply_sqlite_memory_budget(*conn); !budget) {
    return fail(budget.error());
  }
  if (auto core = storage::create_core_schema(*conn); !core) return fail(core.error());
  if (auto extended = storage::create_extended_schema(*conn); !extended) {
    return fail(extended.error());
  }
  return std::optional<Connection>(std::move(*conn));
}

}  // namespace zorv::projects
