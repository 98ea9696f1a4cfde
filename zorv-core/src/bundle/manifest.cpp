#include "bundle/manifest.hpp"

#include <system_error>

#include "core/portable_paths.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::bundle {

namespace fs = std::filesystem;

namespace {

std::string pretty_with_newline(const json::Value& value) {
  return value.dump(2) + "\n";
}

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

Result<const json::Value*> require(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v) return fail(CoreError::json(json::missing_field_text(key)));
  return v;
}

Result<std::string> text_field(const json::Value& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) {
    return fail(CoreError::json(json::invalid_type_text(json::describe(**v), "a string")));
  }
  return (*v)->get<std::string>();
}

Result<std::uint64_t> uint_field(const json::Value& object, std::string_view key, std::uint64_t max,
                                 std::string_view expected) {
  auto v = require(object, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > max) {
    return fail(CoreError::json(json::invalid_type_text(json::describe(**v), expected)));
  }
  return (*v)->get<std::uint64_t>();
}

Result<const json::Value*> array_field(const json::Value& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) {
    return fail(CoreError::json(json::invalid_type_text(json::describe(**v), "a sequence")));
  }
  return v;
}

Status require_object(const json::Value& v, std::string_view name) {
  if (v.is_object()) return {};
  return fail(
      CoreError::json(json::invalid_type_text(json::describe(v), "struct " + std::string(name))));
}

Result<PortableModelHint> decode_hint(const json::Value& v) {
  if (auto o = require_object(v, "PortableModelHint"); !o) return fail(o.error());
  PortableModelHint h;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &h.id},
                          {"display_name", &h.display_name},
                          {"kind", &h.kind},
                          {"download_url", &h.download_url}}) {
    auto t = text_field(v, key);
    if (!t) return fail(t.error());
    *out = std::move(*t);
  }
  return h;
}

json::Value hint_json(const PortableModelHint& h) {
  return record_kit::write_record_ordered(h);
}

}  // namespace

std::string encode_bundle_manifest(const BundleManifest& m) {
  json::Value o = json::Value::object();
  o["schema_version"] = m.schema_version;
  o["created_at"] = m.created_at;
  o["source_os"] = m.source_os;
  o["include_db"] = m.include_db;
  json::Value files = json::Value::array();
  for (const auto& f : m.files) {
    json::Value e = json::Value::object();
    e["rel_path"] = f.rel_path;
    e["sha256"] = f.sha256;
    e["size_bytes"] = f.size_bytes;
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  return pretty_with_newline(o);
}

std::string encode_models_manifest(const PortableModelsManifest& m) {
  json::Value o = json::Value::object();
  o["active_mode"] = m.active_mode;
  o["installed_model_ids"] = m.installed_model_ids;
  json::Value hints = json::Value::array();
  for (const auto& h : m.catalog_hints) hints.push_back(hint_json(h));
  o["catalog_hints"] = std::move(hints);
  return pretty_with_newline(o);
}

std::string hints_to_compact_json(const std::vector<PortableModelHint>& hints) {
  json::Value a = json::Value::array();
  for (const auto& h : hints) a.push_back(hint_json(h));
  return a.dump();
}

Result<BundleManifest> decode_bundle_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  const json::Value& v = *parsed;
  if (auto o = require_object(v, "BundleManifest"); !o) return fail(o.error());
  BundleManifest m;
  auto version = uint_field(v, "schema_version", UINT32_MAX, "u32");
  if (!version) return fail(version.error());
  m.schema_version = static_cast<std::uint32_t>(*version);
  auto created = text_field(v, "created_at");
  if (!created) return fail(created.error());
  m.created_at = std::move(*created);
  auto os = text_field(v, "source_os");
  if (!os) return fail(os.error());
  m.source_os = std::move(*os);
  if (const auto* db = member(v, "include_db")) {
    if (!db->is_boolean()) {
      return fail(CoreError::json(json::invalid_type_text(json::describe(*db), "a boolean")));
    }
    m.include_db = db->get<bool>();
  }
  auto files = array_field(v, "files");
  if (!files) return fail(files.error());
  for (const auto& f : **files) {
    if (auto o = require_object(f, "BundleFileEntry"); !o) return fail(o.error());
    BundleFileEntry e;
    auto rel = text_field(f, "rel_path");
    if (!rel) return fail(rel.error());
    auto sha = text_field(f, "sha256");
    if (!sha) return fail(sha.error());
    auto size = uint_field(f, "size_bytes", UINT64_MAX, "u64");
    if (!size) return fail(size.error());
    m.files.push_back({std::move(*rel), std::move(*sha), *size});
  }
  return m;
}

Result<PortableModelsManifest> decode_models_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  const json::Value& v = *parsed;
  if (auto o = require_object(v, "PortableModelsManifest"); !o) return fail(o.error());
  PortableModelsManifest m;
  auto mode = text_field(v, "active_mode");
  if (!mode) return fail(mode.error());
  m.active_mode = std::move(*mode);
  auto ids = array_field(v, "installed_model_ids");
  if (!ids) return fail(ids.error());
  for (const auto& id : **ids) {
    if (!id.is_string()) {
      return fail(CoreError::json(json::invalid_type_text(json::describe(id), "a string")));
    }
    m.installed_model_ids.push_back(id.get<std::string>());
  }
  auto hints = array_field(v, "catalog_hints");
  if (!hints) return fail(hints.error());
  for (const auto& h : **hints) {
    auto hint = decode_hint(h);
    if (!hint) return fail(hint.error());
    m.catalog_hints.push_back(std::move(*hint));
  }
  return m;
}

bool is_excluded_bundle_path(std::string_view rel_path) {
  return core::is_machine_local_path(rel_path);
}

bool is_bundle_db_file(std::string_view name) {
  if (name == "shared.db") return true;
  if (!name.starts_with("agents/")) return false;
  const auto rest = name.substr(7);
  return rest.find('/') == std::string_view::npos && rest.size() >= 3 && rest.ends_with(".db") &&
         name != "agents/project.db";
}

Result<std::string> validate_bundle_entry_path(std::string_view name, bool allow_db) {
  const auto quoted = [&](std::string_view what) {
    return fail(CoreError::config(std::string(what) + " '" + std::string(name) + "'"));
  };
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) {
    return quoted("Unsafe bundle entry path rejected:");
  }
  if (name.front() == '/') return quoted("Absolute bundle entry path rejected:");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const auto seg = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return quoted("Path traversal in bundle entry rejected:");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (name == kModelsManifestName) return std::string(name);
  if (allow_db && is_bundle_db_file(name)) return std::string(name);
  if (!(name == "AGENTS.md" || name.starts_with("00_CORE/") || name.starts_with("01_MEMORY/") ||
        name.starts_with("02_DOMAINS/") || name.starts_with("skills/"))) {
    return quoted("Non-portable entry rejected from bundle:");
  }
  if (is_excluded_bundle_path(name)) {
    return quoted("Excluded machine-local/NDA file rejected in bundle:");
  }
  return std::string(name);
}

std::vector<std::string> list_installed_model_ids(const fs::path& home) {
  std::vector<std::string> ids;
  for (const char* kind : {"embed", "rerank"}) {
    std::error_code ec;
    fs::directory_iterator it(home / "models" / kind, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_directory(e) || e) continue;
      const std::string name = it->path().filename().string();
      if (util::is_valid_utf8(name)) ids.push_back(name);
    }
  }
  return ids;
}

}  // namespace zorv::bundle
