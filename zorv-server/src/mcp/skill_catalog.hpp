#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/json_rpc.hpp"
#include "skills_engine/skill_catalog.hpp"

namespace zorv::mcp {

// The MCP encodings of the skill catalog (the scan itself is the skills engine's).
//
// Wire shapes of the skills extension (there is no fixed public form, these are ours):
//   skill record       {"uri":"skill://<name>/SKILL.md","name","description",
//                       "resources":[{"uri","name","digest":"sha256:<64 hex>","size","mimeType"}]}
//   "skills/list"      {"skills":[skill record...]}
//   "skills/get"       {"skill": skill record}
//   directory read     {"uri": <as requested>, "entries":[{"uri","name","type":"file"|"directory",
//                       "size" and "mimeType" for files}]}
//   "resources/list"   MCP Resource objects {"uri","name","mimeType","size",
//                       "_meta":{"digest":"sha256:<64 hex>"}}; under the stateless revision,
//                       where the skills extension publishes them, each SKILL.md is named
//                       and described by its manifest and the digest key is the extension's
//                       ("io.modelcontextprotocol.skills/digest")
//   "resources/read"   {"contents":[{"uri","mimeType","text"}]} for UTF-8 text types,
//                      {"contents":[{"uri","mimeType","blob":<base64>}]} otherwise.

// The skill whose URI equals `uri` byte for byte, else -32602 "unknown skill {}".
std::expected<skills_engine::CatalogSkill, RpcError> get_catalog_skill(
    const skills_engine::SkillCatalog& catalog, std::string_view uri);
// The "resources/read" result for a URI of the snapshot; nothing for any other URI or when the
// file can no longer be read safely.
std::optional<Json> read_catalog_resource(const skills_engine::SkillCatalog& catalog,
                                          std::string_view uri);
// The listing of a skill folder or one of its sub-folders, else -32602 "not a directory: {}".
std::expected<Json, RpcError> read_catalog_directory(const skills_engine::SkillCatalog& catalog,
                                                     std::string_view uri);

Json skill_to_json(const skills_engine::CatalogSkill& skill);
Json resource_to_json(const skills_engine::SkillResource& resource);
// The catalog's files as the skills extension publishes them in a resource list.
Json published_catalog_resources(const skills_engine::SkillCatalog& catalog);

}  // namespace zorv::mcp
