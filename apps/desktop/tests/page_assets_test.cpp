#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_assets.hpp"

namespace zorv::desktop {
namespace {

constexpr std::array<std::string_view, 4> kTable{"/app.js", "/assets/zorv-icon.png", "/index.html",
                                                 "/vendor/three.core.js"};

// Only keys of the table are served: the path is decoded once, the empty path is the page, and
// nothing else falls back to anything.
TEST(PageAssets, ServesOnlyTableKeys) {
  struct Case {
    std::string_view path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},
      {"/app%2Ejs", "/app.js"},
      {"/vendor/three.core.js", "/vendor/three.core.js"},
      {"/assets%2Fzorv-icon.png", "/assets/zorv-icon.png"},
      // Other case, unknown files and directories are not the page.
      {"/App.js", std::nullopt},
      {"/brain3d", std::nullopt},
      {"/vendor", std::nullopt},
      {"/vendor/", std::nullopt},
      {"/qwebchannel.js", std::nullopt},
      {"//", std::nullopt},
      // No way out of the table, however the dots are written.
      {"/../index.html", std::nullopt},
      {"/vendor/../index.html", std::nullopt},
      {"/vendor/%2E%2E/app.js", std::nullopt},
      {"/%2e%2e/%2e%2e/etc/passwd", std::nullopt},
      // Decoded once only, and never past a malformed escape.
      {"/app%252Ejs", std::nullopt},
      {"/app.js%", std::nullopt},
      {"/app.js%2", std::nullopt},
      {"/app%zzjs", std::nullopt},
      {"/app.js%00", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_page_asset(c.path, kTable), c.key) << "path '" << c.path << "'";
  }
}

TEST(PageAssets, EmptyTableServesNothing) {
  EXPECT_EQ(resolve_page_asset("/", {}), std::nullopt);
}

TEST(PageAssets, ContentTypesByExtension) {
  EXPECT_EQ(page_asset_mime("/index.html"), "text/html");
  EXPECT_EQ(page_asset_mime("/vendor/three.module.js"), "text/javascript");
  EXPECT_EQ(page_asset_mime("/styles.css"), "text/css");
  EXPECT_EQ(page_asset_mime("/assets/zorv-icon.png"), "image/png");
  EXPECT_EQ(page_asset_mime("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(page_asset_mime("/README"), "application/octet-stream");
  EXPECT_EQ(page_asset_mime("/vendor.d/LICENSE"), "application/octet-stream");
  EXPECT_EQ(page_asset_mime("/app.jsx"), "application/octet-stream");
}

// The table the build made from the web UI folder: the page's files and the pinned library
// under vendor/, sorted, without the folder's tests or resource lists.
TEST(PageAssets, GeneratedTableHoldsThePage) {
  const auto keys = page_asset_keys();
  ASSERT_FALSE(keys.empty());
  for (std::string_view want :
       {"/index.html", "/app.js", "/styles.css", "/brain3d.js", "/ui_bridge_runtime.js",
        "/vendor/three.module.js", "/vendor/three.core.js"}) {
    EXPECT_EQ(resolve_page_asset(want, keys), std::string(want));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (std::string_view key : keys) {
    EXPECT_TRUE(key.starts_with('/')) << key;
    EXPECT_FALSE(key.ends_with(".qrc")) << key;
    EXPECT_EQ(key.find("/tests/"), std::string_view::npos) << key;
    EXPECT_FALSE(key.ends_with("/README.md")) << key;
  }
}

TEST(PageAssets, DevToolsOnlyOnLoopback) {
  for (std::string_view ok : {"9222", "127.0.0.1:9222", "127.1.2.3:1"}) {
    EXPECT_TRUE(is_loopback_debug_endpoint(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "0", "65536", "0.0.0.0:9222", "192.168.1.2:9222", "localhost:9222", ":9222",
        "127.0.0.1:", "127.0.0.1", "127.0.0.1.5:9222", "127.0.0:9222", "127.0.0.256:9222",
        "[::1]:9222", "::1:9222", "127.0.0.1:92x2", " 9222", "1270.0.0.1:9222"}) {
    EXPECT_FALSE(is_loopback_debug_endpoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorv::desktop
