#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::desktop {

// The keys of the page files compiled into the program, generated at build time from the web
// UI folder: "/index.html", "/vendor/three.module.js", ... in byte order. Each key is also the
// file's resource path under kPageResourceRoot.
std::span<const std::string_view> page_asset_keys();
inline constexpr std::string_view kPageResourceRoot = ":/page";

// The table key that the path of a request for the page scheme names, or nothing when it names
// none: one trailing "/" removed, percent-decoded once, the empty path read as "/index.html",
// then looked up byte for byte. There is no fallback: a path that is not a key (other case,
// "..", an unknown file) is not found. `path` is the URL's path as it came, still encoded.
std::optional<std::string> resolve_page_asset(std::string_view path,
                                              std::span<const std::string_view> keys);

// The content type the page's files are answered with, by extension; scripts are answered as
// JavaScript, which module scripts require.
std::string_view page_asset_mime(std::string_view key);

// Whether a QTWEBENGINE_REMOTE_DEBUGGING value opens the DevTools endpoint on the loopback
// interface only: a bare port (the engine binds 127.0.0.1) or a 127.x.x.x address with a port.
bool is_loopback_debug_endpoint(std::string_view value);

}  // namespace zorv::desktop
