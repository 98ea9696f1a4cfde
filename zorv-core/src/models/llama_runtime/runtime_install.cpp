/*
 * Installs the llama-server program from the latest llama.cpp release on GitHub when
 * find_llama_server_binary finds none. The release metadata is parsed, a build is picked by
 * archive name, and the download must match the published SHA-256 before it is unpacked. Unpacking
 * goes into a staging folder inside the home, which is then renamed to `runtime`, with the
 * previous folder moved aside so that it can be put back. A static mutex lets one thread install
 * at a time.
 */
#include "models/llama_runtime/runtime_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "core/contained_path.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "platform/file_io.hpp"
#include "platform/http_stream.hpp"
#include "platform/shared_library.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent = "Zorv-Mindspan/0.4";
constexpr std::string_view kNoAsset =
    "No compatible prebuilt llama.cpp archive found; place llama-server in ~/.zorv/runtime/";

// Unlike the lookup in model_server.cpp, this does not follow symlinks: a link named llama-server
// does not count.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Errors are dropped because this is clean-up; the caller reports the failure that led to it, or
// its success.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A fresh folder next to `runtime`, so the finished tree can be renamed into place.
Result<fs::path> make_sibling(const fs::path& parent, std::string_view stem) {
  std::string tmpl = (parent / (std::string(stem) + "-XXXXXX")).string();
  // mkdtemp creates the folder and overwrites the six X's in `tmpl` itself, so afterwards `tmpl`
  // holds the real name, such as ".runtime-old-a1B2c3".
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fail(CoreError::io(std::error_code(errno, std::generic_category()), parent));
  }
  return fs::path(tmpl);
}

}  // namespace

// One malformed asset fails the whole release, since name and download URL are required.
Result<std::vector<GhAsset>> parse_gh_release(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct GhRelease"));
  const auto assets = doc->find("assets");
  if (assets == doc->end()) return fail(CoreError::json("missing field `assets`"));
  if (!assets->is_array()) return fail(json::invalid_type(*assets, "a sequence"));
  std::vector<GhAsset> out;
  for (const auto& a : *assets) {
    if (!a.is_object()) return fail(json::invalid_type(a, "struct GhAsset"));
    GhAsset asset;
    for (const auto& [key, field] :
         {std::pair{"name", &asset.name}, {"browser_download_url", &asset.browser_download_url}}) {
      const auto it = a.find(key);
      if (it == a.end()) return fail(CoreError::json(fmt::format("missing field `{}`", key)));
      if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
      *field = it->get<std::string>();
    }
    // A digest that is absent, null or not a string is left empty here rather than rejected;
    // ensure_llama_runtime refuses such an asset if it is the one picked.
    if (const auto d = a.find("digest"); d != a.end() && d->is_string()) {
      asset.digest = d->get<std::string>();
    }
    out.push_back(std::move(asset));
  }
  return out;
}

// The ranks form the outer loop, so preference beats list order: with `vulkan` set, a Vulkan
// archive listed after the CPU one is still chosen. "bin-ubuntu-x64" does not occur in
// "bin-ubuntu-vulkan-x64", so the CPU search can't pick a Vulkan build.
std::optional<GhAsset> pick_llama_release_asset(const std::vector<GhAsset>& assets, bool vulkan) {
  std::vector<std::string_view> ranks;
  if (vulkan) ranks.emplace_back("bin-ubuntu-vulkan-x64");
  ranks.emplace_back("bin-ubuntu-x64");
  for (const auto text : ranks) {
    for (const auto& asset : assets) {
      const std::string name = util::ascii_lower(asset.name);
      const bool archive = name.ends_with(".tar.gz") || name.ends_with(".zip");
      if (archive && name.find(text) != std::string::npos) return asset;
    }
  }
  return std::nullopt;
}

// Files are written as they are read, so a failure midway leaves the earlier ones in `dir`. The
// caller should pass a folder it can throw away, as ensure_llama_runtime does with its staging
// folder.
Status extract_llama_runtime_archive(const fs::path& dir, std::string_view bytes) {
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  archive* a = reader.get();
  // Only gzip, tar and zip are enabled, which matches the .tar.gz and .zip names that
  // pick_llama_release_asset accepts.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(CoreError::model(
        fmt::format("Failed to read llama.cpp archive: {}", archive_error_string(a))));
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only harder errors end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* text = archive_error_string(a);
      return fail(
          CoreError::model(fmt::format("Archive entry error: {}", text ? text : "unknown")));
    }
    // Only plain files are taken: links and devices from a download never reach the disk.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    // Dropping the folders puts "build/bin/llama-server" at "llama-server" directly in `dir`,
    // where the check after unpacking expects it. Entries with the same file name in different
    // folders share one target.
    const std::string name = fs::path(raw).filename().native();
    if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) continue;
    auto target = core::resolve_contained_path(dir, name);
    if (!target) return fail(target.error());
    std::string content;
    std::array<char, 1 << 16> block{};
    while (true) {
      // Zero marks the end of this entry and a negative value an error. The entry is gathered
      // fully in memory, 64 KiB at a time, so nothing is written for an entry that fails to read.
      const la_ssize_t n = archive_read_data(a, block.data(), block.size());
      if (n < 0) {
        return fail(CoreError::io(
            fmt::format("Failed to read archive entry {}: {}", name, archive_error_string(a))));
      }
      if (n == 0) break;
      content.append(block.data(), static_cast<std::size_t>(n));
    }
    if (auto st = util::write_file_in_place(*target, content); !st) return st;
    if (auto st = platform::make_executable(*target); !st) return st;
  }
  return {};
}

Result<fs::path> ensure_llama_runtime(const core::HomeLayout& home,
                                      const LlamaRuntimeOptions& options) {
  // The lookup also covers ~/.zorv and PATH, so a llama-server found there means no download. This
  // first look needs no lock.
  if (auto found = find_llama_server_binary(home.root())) return *found;
  static std::mutex installing;
  const std::lock_guard lock(installing);
  // Another caller may have installed it while this one waited.
  if (auto found = find_llama_server_binary(home.root())) return *found;
  if (auto st = util::create_dirs(home.root()); !st) return fail(st.error());

  platform::HttpClientOptions client;
  client.user_agent = std::string(kUserAgent);
  client.total_timeout = std::chrono::seconds(300);
  client.extra_ca_file = options.extra_ca_file;
  auto meta = platform::http_get_body(
      client, options.api_base + "/repos/ggml-org/llama.cpp/releases/latest");
  if (!meta) return fail(meta.error());
  if (meta->head.status < 200 || meta->head.status > 299) {
    return fail(CoreError::model(
        fmt::format("Failed to query llama.cpp release metadata ({}): install llama-server in "
                    "~/.zorv/runtime/ or PATH, or use API mode",
                    platform::status_line(meta->head.status))));
  }
  auto assets = parse_gh_release(meta->body);
  // The body came from the server, so a parse failure is reported as an HTTP error rather than a
  // JSON one.
  if (!assets) return fail(CoreError::http(assets.error().message()));
  const bool vulkan = options.vulkan.value_or(platform::shared_library_loads("libvulkan.so.1"));
  const auto asset = pick_llama_release_asset(*assets, vulkan);
  if (!asset) return fail(CoreError::model(std::string(kNoAsset)));
  // Downloaded code is only unpacked when the release vouches for its bytes.
  const std::string digest = asset->digest.value_or("");
  std::string_view expected = digest;
  // "sha256:" has 7 characters and a SHA-256 takes 64 hex digits, so a usable digest is exactly 71
  // long. `expected` is a view into `digest`, which must outlive it.
  if (!expected.starts_with("sha256:") || expected.size() != 7 + 64) {
    return fail(CoreError::model(fmt::format(
        "llama.cpp archive '{}' has no SHA-256 digest; refusing to install it", asset->name)));
  }
  expected.remove_prefix(7);

  auto archive_reply = platform::http_get_body(client, asset->browser_download_url);
  if (!archive_reply) return fail(archive_reply.error());
  if (archive_reply->head.status < 200 || archive_reply->head.status > 299) {
    return fail(
        CoreError::model(fmt::format("Failed to download llama.cpp archive '{}' ({})", asset->name,
                                     platform::status_line(archive_reply->head.status))));
  }
  // The hash covers the same in-memory bytes that are unpacked below. Hex case is ignored in the
  // comparison.
  const std::string got = util::sha256_hex(archive_reply->body);
  if (!util::ascii_iequals(got, expected)) {
    return fail(CoreError::model(fmt::format(
        "SHA-256 verification failed for '{}': expected {}, got {}", asset->name, expected, got)));
  }

  auto staging = make_sibling(home.root(), ".runtime-install");
  if (!staging) return fail(staging.error());
  if (auto st = extract_llama_runtime_archive(*staging, archive_reply->body); !st) {
    remove_tree(*staging);
    return fail(st.error());
  }
  // Checked before the current runtime is touched, so an archive without the program changes
  // nothing there.
  if (!is_regular(*staging / "llama-server")) {
    remove_tree(*staging);
    return fail(CoreError::model("llama-server binary missing after runtime unpack"));
  }
  const fs::path runtime = home.root() / "runtime";
  std::optional<fs::path> old;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(runtime, ec))) {
    auto aside = make_sibling(home.root(), ".runtime-old");
    if (!aside) {
      remove_tree(*staging);
      return fail(aside.error());
    }
    // The folder was made only to obtain an unused name. It is removed because a `runtime` that is
    // a file or link can't be renamed onto a directory. `ec` is overwritten by the rename, whose
    // result is the one that counts.
    fs::remove(*aside, ec);
    fs::rename(runtime, *aside, ec);
    if (ec) {
      remove_tree(*staging);
      return fail(CoreError::io(ec, runtime));
    }
    old = *aside;
  }
  fs::rename(*staging, runtime, ec);
  if (ec) {
    // Put the previous runtime back so a failed swap changes nothing.
    std::error_code back;
    // `back` is separate so that `ec` still holds the cause of the failed swap for the error
    // returned below.
    if (old) fs::rename(*old, runtime, back);
    remove_tree(*staging);
    return fail(CoreError::io(ec, runtime));
  }
  // The old runtime is deleted only once the new one is in place.
  if (old) remove_tree(*old);
  if (auto found = find_llama_server_binary(home.root())) return *found;
  return fail(CoreError::model("llama-server binary missing after runtime unpack"));
}

}  // namespace zorv::models
