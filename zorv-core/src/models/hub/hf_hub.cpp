/*
 * Turns a catalogue entry and a format into the list of remote files to download, with their URLs,
 * sizes and hashes. The resolver normalises the hub address, checks the repository ID, fetches the
 * recursive file listing, decodes it into tree entries and drops those with unacceptable paths. It
 * then picks one weight file by rank or by name and adds its companion files. GGUF lists start
 * with the weights, while ONNX lists start with whatever tokenizer and config files exist. The
 * size probe runs the same resolution and adds up the sizes, so both agree on the files. The
 * functions keep no shared state, and failures travel back as Result errors.
 */
#include "models/hub/hf_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "models/hf_mirror.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::models {

namespace {

// One row of the listing. decode_tree requires an oid whenever an lfs object is present, so an
// lfs_size never appears without an lfs_oid.
struct TreeEntry {
  std::string type;
  std::optional<std::uint64_t> size;
  std::string path;
  std::optional<std::uint64_t> lfs_size;
  std::optional<std::string> lfs_oid;
};

// An absent key and an explicit null both give an empty optional. A value of another kind, such as
// a negative number or a string, is an error rather than "unknown".
Result<std::optional<std::uint64_t>> opt_u64(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned()) return fail(json::invalid_type(*it, "u64"));
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

Result<std::string> req_str(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(CoreError::json(fmt::format("missing field `{}`", key)));
  if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

// Decoding is all or nothing: one malformed row fails the whole listing, while fields not read
// here are ignored. Rows keep their listing order, which later breaks ties between equally good
// files.
Result<std::vector<TreeEntry>> decode_tree(std::string_view body) {
  auto doc = json::parse(body, json::DuplicateKeys::LastWins);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(json::invalid_type(*doc, "a sequence of struct HfTreeEntry"));
  std::vector<TreeEntry> out;
  for (const auto& v : *doc) {
    if (!v.is_object()) return fail(json::invalid_type(v, "struct HfTreeEntry"));
    TreeEntry e;
    auto type = req_str(v, "type");
    if (!type) return fail(type.error());
    e.type = std::move(*type);
    auto path = req_str(v, "path");
    if (!path) return fail(path.error());
    e.path = std::move(*path);
    auto size = opt_u64(v, "size");
    if (!size) return fail(size.error());
    e.size = *size;
    if (const auto lfs = v.find("lfs"); lfs != v.end() && !lfs->is_null()) {
      if (!lfs->is_object()) return fail(json::invalid_type(*lfs, "struct HfLfsMeta"));
      auto oid = req_str(*lfs, "oid");
      if (!oid) return fail(oid.error());
      e.lfs_oid = std::move(*oid);
      auto lsize = opt_u64(*lfs, "size");
      if (!lsize) return fail(lsize.error());
      e.lfs_size = *lsize;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The order here is the order in which these files enter the result. A name the repository lacks
// is skipped without an error.
constexpr std::array<std::string_view, 4> kAuxNames = {
    "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"};

// Repository and path are encoded separately: repo "org/m" and path "a b.onnx" give
// "/org/m/resolve/main/a%20b.onnx" after the base.
RemoteModelFile remote_file(const std::string& base, const std::string& repo, const TreeEntry& e) {
  RemoteModelFile f;
  f.path = e.path;
  f.url =
      fmt::format("{}/{}/resolve/main/{}", base, encode_url_path(repo), encode_url_path(e.path));
  // For LFS files the size in the lfs object is preferred; the plain size is the fallback when it
  // is missing.
  f.size = e.lfs_oid && e.lfs_size ? e.lfs_size : e.size;
  if (e.lfs_oid) {
    std::string_view oid = *e.lfs_oid;
    while (oid.starts_with("sha256:")) oid.remove_prefix(7);
    // A SHA-256 digest is 64 hex digits, so an oid of another length leaves sha256 unset.
    if (oid.size() == 64) f.sha256 = std::string(oid);
  }
  return f;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A lower rank comes first. The sort is stable, so files of equal rank stay in listing order and
// the pick is repeatable for the same listing.
template <class Rank>
std::vector<const TreeEntry*> ranked(std::vector<const TreeEntry*> files, Rank rank) {
  std::ranges::stable_sort(
      files, [&](const TreeEntry* a, const TreeEntry* b) { return rank(a->path) < rank(b->path); });
  return files;
}

}  // namespace

std::string_view download_format_name(ModelDownloadFormat format) noexcept {
  return format == ModelDownloadFormat::Onnx ? "onnx" : "gguf";
}

// The match is exact and case-sensitive, so "ONNX" is an error. It accepts just the two names that
// download_format_name produces.
Result<ModelDownloadFormat> parse_download_format(std::string_view text) {
  if (text == "onnx") return ModelDownloadFormat::Onnx;
  if (text == "gguf") return ModelDownloadFormat::Gguf;
  return fail(
      CoreError::json(fmt::format("unknown variant `{}`, expected `onnx` or `gguf`", text)));
}

platform::HttpClientOptions build_model_http_client(
    std::optional<std::filesystem::path> extra_ca_file) {
  platform::HttpClientOptions options;
  options.user_agent = "Zorv-Mindspan/0.1";
  options.extra_ca_file = std::move(extra_ca_file);
  return options;
}

Result<std::string> validate_hf_repo_id(std::string_view raw) {
  const std::string id(util::trim_unicode_whitespace(raw));
  const bool chars_ok = std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_';
  });
  // ".." is refused anywhere, so "a..b" fails as well as "../b". A slash is allowed inside the ID,
  // as in "org/model", but not at its start.
  if (id.empty() || contains(id, "..") || contains(id, "\\") || id.starts_with('/') || !chars_ok) {
    return fail(
        CoreError::config(fmt::format("Unsafe Hugging Face repository ID rejected: '{}'", raw)));
  }
  return id;
}

// Accepts only relative, forward-slash paths. Backslash and colon are refused because Windows
// reads them as a separator and a drive mark.
Result<std::string> validate_remote_model_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
      path.starts_with('/')) {
    return fail(CoreError::config(fmt::format("Unsafe remote model path rejected: '{}'", path)));
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // The empty-part test also catches doubled and trailing slashes: "a//b" has an empty middle
    // part, and "a/" leaves an empty part after its last slash.
    if (part.empty() || part == "." || part == "..") {
      return fail(CoreError::config(
          fmt::format("Path traversal in remote model file rejected: '{}'", path)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

// Lower is better, and the narrow names must be tested before the plain "q4". For example
// "M-Q4_K_M.gguf" ranks 0 and "m-q4_k_l.gguf" ranks 2, while a name with no known mark ranks 10.
std::uint32_t quantization_rank(std::string_view path) {
  const std::string p = util::ascii_lower(path);
  if (contains(p, "q4_k_m")) return 0;
  if (contains(p, "q4_0") || contains(p, "q4_k_s")) return 1;
  if (contains(p, "q4")) return 2;
  if (contains(p, "q5_k_m") || contains(p, "q8_0")) return 3;
  return 10;
}

std::uint32_t projector_rank(std::string_view path) {
  const std::string p = util::ascii_lower(path);
  if (contains(p, "q8_0")) return 0;
  // "bf16" contains "f16", so it must be tested first or such files would get rank 1. "fp16" does
  // not contain "f16" and needs its own test below.
  if (contains(p, "bf16")) return 2;
  if (contains(p, "f16") || contains(p, "fp16")) return 1;
  return 5;
}

std::string encode_url_path(std::string_view path) {
  std::string out;
  // The unsigned type keeps bytes above 127 positive, so each formats as two hex digits: the UTF-8
  // bytes of "é" become "%C3%A9". "%" is escaped too, so encoding a path twice changes it again.
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::vector<RemoteModelFile>> resolve_hf_model_files(
    const std::optional<std::string>& mirror, const platform::HttpClientOptions& client,
    const CatalogEntry& entry, ModelDownloadFormat format) {
  auto base =
      normalize_hf_mirror_url(mirror ? std::optional<std::string_view>(*mirror) : std::nullopt);
  if (!base) return fail(base.error());
  const auto& field = format == ModelDownloadFormat::Gguf ? entry.gguf_repo_id : entry.onnx_repo_id;
  // An entry without a repository for this format uses its own ID as the repository name.
  const std::string repo = field.value_or(entry.id);
  if (auto ok = validate_hf_repo_id(repo); !ok) return fail(ok.error());

  auto reply = platform::http_get_body(
      client,
      fmt::format("{}/api/models/{}/tree/main?recursive=true", *base, encode_url_path(repo)));
  if (!reply) return fail(reply.error());
  if (reply->head.status < 200 || reply->head.status > 299) {
    return fail(CoreError::model(fmt::format("Hugging Face API returned {} for '{}'",
                                             platform::status_line(reply->head.status), repo)));
  }
  auto tree = decode_tree(reply->body);
  // The decoding error is reported as an HTTP error that keeps only its message, since the bad
  // data came from the server.
  if (!tree) return fail(CoreError::http(tree.error().message()));

  // These pointers refer into *tree, which must stay unchanged until the result is built.
  std::vector<const TreeEntry*> files;
  for (const auto& e : *tree) {
    // Rows with an unacceptable path are dropped silently, so one odd name does not fail the whole
    // repository.
    if (e.type == "file" && validate_remote_model_path(e.path)) files.push_back(&e);
  }
  std::vector<RemoteModelFile> out;
  const auto add = [&](const TreeEntry* e) { out.push_back(remote_file(*base, repo, *e)); };
  const auto lower = [](const TreeEntry* e) { return util::ascii_lower(e->path); };

  if (format == ModelDownloadFormat::Gguf) {
    std::vector<const TreeEntry*> weights, projectors;
    for (const auto* e : files) {
      const std::string p = lower(e);
      if (!p.ends_with(".gguf")) continue;
      (contains(p, "mmproj") ? projectors : weights).push_back(e);
    }
    if (weights.empty()) {
      return fail(CoreError::model(
          fmt::format("No .gguf model files found in Hugging Face repo '{}'", repo)));
    }
    add(ranked(weights, quantization_rank).front());
    if ((entry.kind == "vision" || entry.category == "vision_media") && !projectors.empty()) {
      add(ranked(projectors, projector_rank).front());
    }
    for (const auto name : kAuxNames) {
      const auto it =
          std::ranges::find_if(files, [&](const TreeEntry* e) { return e->path == name; });
      if (it != files.end()) add(*it);
    }
    return out;
  }

  // A file at the root wins; otherwise the first nested one is taken. The leading "/" in the
  // suffix stops "x/my_tokenizer.json" from matching "tokenizer.json".
  for (const auto name : kAuxNames) {
    auto it = std::ranges::find_if(files, [&](const TreeEntry* e) { return e->path == name; });
    if (it == files.end()) {
      const std::string suffix = "/" + std::string(name);
      it = std::ranges::find_if(files,
                                [&](const TreeEntry* e) { return e->path.ends_with(suffix); });
    }
    if (it != files.end()) add(*it);
  }
  std::vector<const TreeEntry*> candidates;
  for (const auto* e : files) {
    if (lower(e).ends_with(".onnx")) candidates.push_back(e);
  }
  // The order of names decides, not the order of the listing: the outer loop tries each name
  // against all candidates before moving on.
  const auto by_names = [&](std::initializer_list<std::string_view> names) -> const TreeEntry* {
    for (const auto name : names) {
      for (const auto* e : candidates) {
        if (e->path == name) return e;
      }
    }
    return nullptr;
  };
  const TreeEntry* weight =
      by_names({"onnx/model_q4f16.onnx", "onnx/model_q4.onnx", "onnx/model_int4.onnx",
                "onnx/model_quantized.onnx", "model_q4f16.onnx", "model_q4.onnx", "model_int4.onnx",
                "model_quantized.onnx"});
  // With no exact name, the first candidate whose path holds a quantisation mark is taken. Folder
  // names count too, so "q4/model.onnx" matches.
  if (!weight) {
    for (const auto* e : candidates) {
      const std::string p = lower(e);
      if (contains(p, "q4") || contains(p, "int4") || contains(p, "quantized") ||
          contains(p, "bnb4")) {
        weight = e;
        break;
      }
    }
  }
  // This must come before the fallback to larger weights. It stops only entries above 2048 that
  // also name a GGUF repository; at exactly 2048, or without one, the search goes on.
  if (!weight && entry.size_mb > 2048 && entry.gguf_repo_id) {
    return fail(CoreError::model(fmt::format(
        "No quantized q4/q4f16 ONNX files found in '{}'; use Q4_K_M GGUF instead to avoid "
        "downloading huge FP32 weights",
        repo)));
  }
  if (!weight) {
    weight = by_names({"onnx/model_fp16.onnx", "model_fp16.onnx", "onnx/model.onnx", "model.onnx"});
  }
  if (!weight) {
    if (candidates.empty()) {
      return fail(CoreError::model(
          fmt::format("No .onnx model files found in Hugging Face repo '{}'", repo)));
    }
    weight = candidates.front();
  }
  add(weight);
  // ONNX weights may keep tensors in separate files, and the model cannot load without them. For
  // "onnx/model.onnx" the prefixes are "onnx/model.onnx_data", "onnx/model.onnx.data" and
  // "onnx/Constant_". A weight file at the root gets no "Constant_" prefix.
  const std::string& w = weight->path;
  const auto slash = w.rfind('/');
  const std::optional<std::string> constants =
      slash == std::string::npos ? std::nullopt
                                 : std::optional<std::string>(w.substr(0, slash) + "/Constant_");
  for (const auto* e : files) {
    if (e->path.starts_with(w + "_data") || e->path.starts_with(w + ".data") ||
        (constants && e->path.starts_with(*constants))) {
      add(e);
    }
  }
  return out;
}

Result<CatalogSizeProbe> probe_catalog_model_size(const std::optional<std::string>& mirror,
                                                  const platform::HttpClientOptions& client,
                                                  const CatalogEntry& entry,
                                                  ModelDownloadFormat format) {
  auto files = resolve_hf_model_files(mirror, client, entry, format);
  if (!files) return fail(files.error());
  CatalogSizeProbe probe;
  probe.model_id = entry.id;
  probe.format = format;
  std::uint64_t total = 0;
  // Files of unknown size count as zero, so the total can be too low.
  for (const auto& f : *files) total += f.size.value_or(0);
  // The division rounds down and the floor is 1: 5,767,168 bytes (5.5 MiB) give 5, and 300,000
  // bytes give 1.
  probe.size_mb = std::max<std::uint64_t>(total / 1048576, 1);
  probe.files_count = files->size();
  probe.primary_file = entry.id;
  // ONNX results can begin with tokenizer and config files, so the first entry is not necessarily
  // the weights. The entry ID set above remains if no path matches.
  for (const auto& f : *files) {
    if (f.path.ends_with(".gguf") || f.path.ends_with(".onnx")) {
      probe.primary_file = f.path;
      break;
    }
  }
  return probe;
}

json::Value catalog_size_probe_json(const CatalogSizeProbe& probe) {
  return record_kit::write_record_ordered(probe);
}

}  // namespace zorv::models
