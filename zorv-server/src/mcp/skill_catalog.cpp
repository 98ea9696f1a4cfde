/*
 * Turns the skills engine's catalog into the JSON that MCP answers carry, and looks up single
 * skills, files and folders by URI. Each lookup holds one snapshot and searches it in order, so
 * its answer is built from a single state of the catalog. A requested URI is only compared with
 * those the snapshot lists; no path is built from it here. File content is fetched through the
 * engine at the time of the read, and a failure there gives no result.
 */
#include "mcp/skill_catalog.hpp"

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include "record_kit/record.hpp"
#include "util/utf8.hpp"

namespace zorv::record_kit {

// The skill record of the skills extension; `path` stays on this side.
template <>
struct RecordInfo<skills_engine::SkillResource> {
  static constexpr std::string_view name = "SkillResource";
  static constexpr std::string_view type_id = "zorv_server::skills_engine::SkillResource";
  static const auto& fields() {
    using R = skills_engine::SkillResource;
    // Maps each member to its wire name, such as mime_type to "mimeType". The tuple is a static
    // local, so it is built once, on first use, and the returned reference stays valid.
    static const auto f = std::tuple{required("uri", &R::uri), required("name", &R::name),
                                     required("digest", &R::digest), required("size", &R::size),
                                     required("mimeType", &R::mime_type)};
    return f;
  }
};

template <>
struct RecordInfo<skills_engine::CatalogSkill> {
  static constexpr std::string_view name = "CatalogSkill";
  static constexpr std::string_view type_id = "zorv_server::skills_engine::CatalogSkill";
  static const auto& fields() {
    using R = skills_engine::CatalogSkill;
    static const auto f = std::tuple{required("uri", &R::uri), required("name", &R::name),
                                     required("description", &R::description),
                                     omitted_when_none(nullable("resources", &R::resources))};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::mcp {

namespace {

constexpr std::string_view kScheme = "skill://";
// The skills extension's namespace for what it adds to a resource's `_meta`.
constexpr std::string_view kPublishedDigestKey = "io.modelcontextprotocol.skills/digest";

std::string base64(std::string_view data) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a closing NUL: 5
  // bytes need 4 * 2 + 1 = 9. The returned count, here 8, leaves the NUL out, so the resize below
  // drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Json resource_to_json(const skills_engine::SkillResource& resource) {
  return Json{{"_meta", {{"digest", resource.digest}}},
              {"mimeType", resource.mime_type},
              {"name", resource.name},
              {"size", resource.size},
              {"uri", resource.uri}};
}

Json published_catalog_resources(const skills_engine::SkillCatalog& catalog) {
  Json list = Json::array();
  const auto snapshot = catalog.snapshot();
  for (const auto& skill : snapshot->skills) {
    if (!skill.resources) continue;
    for (const auto& resource : *skill.resources) {
      Json entry{{"_meta", {{std::string(kPublishedDigestKey), resource.digest}}},
                 {"mimeType", resource.mime_type},
                 {"name", resource.name},
                 {"size", resource.size},
                 {"uri", resource.uri}};
      // The entry with the skill's own URI is its SKILL.md, so it takes the skill's name. An empty
      // description is left out rather than sent as an empty string.
      if (resource.uri == skill.uri) {
        entry["name"] = skill.name;
        if (!skill.description.empty()) entry["description"] = skill.description;
      }
      list.push_back(std::move(entry));
    }
  }
  return list;
}

Json skill_to_json(const skills_engine::CatalogSkill& skill) {
  return record_kit::write_record(skill);
}

std::expected<skills_engine::CatalogSkill, RpcError> get_catalog_skill(
    const skills_engine::SkillCatalog& catalog, std::string_view uri) {
  const auto snapshot = catalog.snapshot();
  for (const auto& skill : snapshot->skills) {
    if (skill.uri == uri) return skill;
  }
  return std::unexpected(RpcError{kInvalidParams, "unknown skill " + std::string(uri), {}});
}

std::optional<Json> read_catalog_resource(const skills_engine::SkillCatalog& catalog,
                                          std::string_view uri) {
  const auto snapshot = catalog.snapshot();
  for (const auto& skill : snapshot->skills) {
    if (!skill.resources) continue;
    for (const auto& resource : *skill.resources) {
      if (resource.uri != uri) continue;
      auto content = skills_engine::read_catalog_file(catalog, resource);
      if (!content) {
        spdlog::warn("Skill catalog: {} not served: {}", resource.name, content.error());
        return std::nullopt;
      }
      Json item{{"mimeType", resource.mime_type}, {"uri", resource.uri}};
      // The media type alone does not decide: a JSON string must hold valid UTF-8, so a text file
      // with other bytes goes out as base64 instead.
      if (skills_engine::is_text_mime_type(resource.mime_type) && util::is_valid_utf8(*content)) {
        item["text"] = std::move(*content);
      } else {
        item["blob"] = base64(*content);
      }
      return Json{{"contents", Json::array({std::move(item)})}};
    }
  }
  return std::nullopt;
}

std::expected<Json, RpcError> read_catalog_directory(const skills_engine::SkillCatalog& catalog,
                                                     std::string_view uri) {
  std::string_view wanted = uri;
  if (wanted.ends_with('/') && wanted.size() > kScheme.size() + 1) wanted.remove_suffix(1);
  const auto snapshot = catalog.snapshot();
  for (std::size_t s = 0; s < snapshot->skills.size(); ++s) {
    // The directories list runs parallel to skills: entry s holds the folders of skill s. The
    // subdirectories and files of a folder are indexes into this skill's own two lists and mean
    // nothing with another skill's.
    const auto& dirs = snapshot->directories[s];
    const auto& resources = *snapshot->skills[s].resources;
    for (const auto& dir : dirs) {
      if (dir.uri != wanted) continue;
      // Keeps the part after the last slash: "a/b.txt" gives "b.txt". Without a slash, rfind
      // returns npos and npos + 1 wraps to 0, so the whole name stays.
      const auto base = [](const std::string& name) { return name.substr(name.rfind('/') + 1); };
      Json entries = Json::array();
      for (const std::size_t d : dir.subdirectories) {
        entries.push_back(
            Json{{"name", base(dirs[d].name)}, {"type", "directory"}, {"uri", dirs[d].uri}});
      }
      for (const std::size_t f : dir.files) {
        const auto& r = resources[f];
        entries.push_back(Json{{"mimeType", r.mime_type},
                               {"name", base(r.name)},
                               {"size", r.size},
                               {"type", "file"},
                               {"uri", r.uri}});
      }
      return Json{{"entries", std::move(entries)}, {"uri", std::string(uri)}};
    }
  }
  return std::unexpected(RpcError{kInvalidParams, "not a directory: " + std::string(uri), {}});
}

}  // namespace zorv::mcp
