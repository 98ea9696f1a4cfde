#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::models {

struct GhAsset {
  std::string name;
  std::string browser_download_url;
  // "sha256:<hex>" as the releases interface publishes it.
  std::optional<std::string> digest;
};

struct LlamaRuntimeOptions {
  std::string api_base = "https://api.github.com";
  // Trusted besides the system's authorities; only tests pass one.
  std::optional<std::filesystem::path> extra_ca_file;
  // Whether the Vulkan loader is present; probed when absent.
  std::optional<bool> vulkan;
};

Result<std::vector<GhAsset>> parse_gh_release(std::string_view body);
// The Vulkan build when the machine has a Vulkan loader, else the CPU build.
std::optional<GhAsset> pick_llama_release_asset(const std::vector<GhAsset>& assets, bool vulkan);
// Unpacks every regular file of a .tar.gz or .zip flat into `dir`, executable.
Status extract_llama_runtime_archive(const std::filesystem::path& dir, std::string_view bytes);
// The `llama-server` program, installed into <home>/runtime from the latest release when none
// is found; one installation at a time.
Result<std::filesystem::path> ensure_llama_runtime(const core::HomeLayout& home,
                                                   const LlamaRuntimeOptions& options = {});

}  // namespace zorv::models
