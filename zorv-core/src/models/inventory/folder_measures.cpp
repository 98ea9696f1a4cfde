/*
 * Judges model folders from the file system alone: whether one holds an embedding model, which
 * GGUF file to prefer, and how many bytes it takes. The weight and projector finders share one
 * bounded walk and differ in which names they keep and in whether they rank the result. File
 * system errors go into error codes and come out as false, no path, zero or a partial result.
 * Nothing is kept between calls.
 */
#include "models/inventory/folder_measures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

// Matched in exactly this spelling, at the top of the folder or under onnx/. One hit is enough, so
// the order does not change the answer.
constexpr std::array<std::string_view, 8> kEmbedWeightNames = {
    "model_q4f16.onnx",      "model_q4.onnx",      "model_quantized.onnx",      "model.onnx",
    "onnx/model_q4f16.onnx", "onnx/model_q4.onnx", "onnx/model_quantized.onnx", "onnx/model.onnx"};

using util::ascii_lower;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool ends_with_gguf(const fs::path& name) {
  return ascii_lower(name.native()).ends_with(".gguf");
}

}  // namespace

// The tokenizer matters only for ONNX weights; without that pair a GGUF file directly in the
// folder still qualifies.
bool has_embed_model_files(const fs::path& dir) {
  if (is_file(dir / "tokenizer.json")) {
    for (auto name : kEmbedWeightNames) {
      if (is_file(dir / name)) return true;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (ends_with_gguf(it->path().filename())) return true;
  }
  return false;
}

bool has_local_embed_model(const fs::path& dir) {
  if (has_embed_model_files(dir)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // A separate code, so that one entry that cannot be examined does not end the walk.
    std::error_code dec;
    if (it->is_directory(dec) && has_embed_model_files(it->path())) return true;
  }
  return false;
}

// Lower is better, and the whole path is searched, so a folder name counts too: "x-Q4_K_M.gguf"
// gives 0, "x-Q4_0.gguf" 1, "x-Q8_0.gguf" 5. The longer pattern is tested first because it
// contains the shorter.
std::uint32_t local_gguf_rank(const fs::path& path) {
  const std::string lower = ascii_lower(path.native());
  if (lower.find("q4_k_m") != std::string::npos) return 0;
  if (lower.find("q4") != std::string::npos) return 1;
  return 5;
}

static std::vector<fs::path> find_gguf_files(const fs::path& dir, bool projectors) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return found;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return found;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it.depth() > 2) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code sec;
    // The status of the link itself, so a linked file or folder is neither kind and is passed
    // over.
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    // Depth starts at 0, so dir/a/b/x.gguf (depth 2) is still found while dir/a/b/c is not
    // entered.
    if (fs::is_directory(st) && it.depth() == 2) it.disable_recursion_pending();
    if (!fs::is_regular_file(st)) continue;
    const std::string name = it->path().filename().native();
    if (util::is_valid_utf8(name)) {
      const std::string lower = ascii_lower(name);
      if (lower.ends_with(".gguf") && (lower.find("mmproj") != std::string::npos) == projectors) {
        found.push_back(it->path());
      }
    }
  }
  return found;
}

std::optional<fs::path> find_gguf_weight(const fs::path& dir) {
  auto found = find_gguf_files(dir, false);
  if (found.empty()) return std::nullopt;
  // Stability keeps walk order among equal ranks: of a Q8 and a Q5 file, both 5, the one met first
  // wins.
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return local_gguf_rank(a) < local_gguf_rank(b);
  });
  return found.front();
}

std::optional<fs::path> find_vision_gguf_files(const fs::path& dir) {
  auto found = find_gguf_files(dir, true);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::uint64_t directory_size_bytes(const fs::path& path) {
  std::error_code ec;
  // Follows a link given as the path itself, while links met inside the folder are not counted.
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  if (!fs::is_directory(st)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      break;
    }
    std::error_code sec;
    const auto s = it->symlink_status(sec);
    if (sec || fs::is_directory(s) || fs::is_symlink(s)) continue;
    const auto size = it->file_size(sec);
    if (!sec) total += size;
  }
  return total;
}

// Units are powers of 1024 and are chosen before rounding: 1536 gives "1.5 KB", and 1073741823
// gives "1024.0 MB".
std::string format_bytes(std::uint64_t n) {
  constexpr double kGb = 1073741824.0;
  constexpr double kMb = 1048576.0;
  constexpr double kKb = 1024.0;
  // fmt rounds the exact binary value half to even, as the shown sizes require.
  if (n >= 1073741824ULL) return fmt::format("{:.2f} GB", static_cast<double>(n) / kGb);
  if (n >= 1048576ULL) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMb);
  if (n < 1024ULL) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKb);
}

}  // namespace zorv::models
