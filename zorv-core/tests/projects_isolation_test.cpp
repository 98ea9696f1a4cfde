// Lifting a project's isolation marker: only the project's own marker is ever removed.
#include <gtest/gtest.h>

#include <fstream>

#include "projects/isolation.hpp"
#include "temp_dir.hpp"

namespace zorv::projects {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The marker's place is found first and removed after: a `.zorv` swapped meanwhile for a link
// to another project's folder must not lift that project's marker.
TEST(IsolationMarker, RemovalNeverFollowsAFolderSwappedForALink) {
  testing::TempDir dir;
  const auto project = dir.path() / "project";
  const auto other = dir.path() / "other";
  write(project / ".zorv" / "isolated", "nda=true\n");
  write(other / ".zorv" / "isolated", "nda=true\n");
  auto place = isolation_marker_place(project);
  ASSERT_TRUE(place) << place.error().message();

  fs::rename(project / ".zorv", project / ".zorv-parked");
  fs::create_directory_symlink(other / ".zorv", project / ".zorv");
  EXPECT_TRUE(remove_isolation_marker(project, *place));
  EXPECT_TRUE(fs::exists(other / ".zorv" / "isolated"));

  fs::remove(project / ".zorv");
  fs::rename(project / ".zorv-parked", project / ".zorv");
  EXPECT_FALSE(remove_isolation_marker(project, *place));
  EXPECT_FALSE(fs::exists(project / ".zorv" / "isolated"));
  // Nothing there any more is no failure.
  EXPECT_FALSE(remove_isolation_marker(project, *place));
}

}  // namespace
}  // namespace zorv::projects
