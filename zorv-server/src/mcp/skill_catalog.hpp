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
//                       "_meta":{"digest":"sha256:<64 hex>"}}
//   "resources/read"   {"contents":[{"uri","mimeType","text"}]} for UTF-8 text types,
//                      {"contents":[{"uri","mimeType","blob":<base64>}]} otherwise.

using skills_engine::CatalogSkill;
using skills_engine::encode_skill_uri_path;
using skills_engine::is_skill_md_uri;
using skills_engine::is_text_mime_type;
using skills_engine::is_valid_catalog_skill_name;
using skills_engine::kMaxSkillDepth;
using skills_engine::kMaxSkillFileBytes;
using skills_engine::kMaxSkillFiles;
using skills_engine::kMaxSkillNameChars;
using skills_engine::list_catalog_resources;
using skills_engine::list_catalog_skills;
using skills_engine::load_skill_catalog;
using skills_engine::read_catalog_file;
using skills_engine::refresh_skill_catalog;
using skills_engine::SkillCatalog;
using skills_engine::SkillCatalogSnapshot;
using skills_engine::SkillDirectory;
using skills_engine::SkillFileStamp;
using skills_engine::SkillFileStamps;
using skills_engine::SkillResource;
using skills_engine::validate_catalog_skill;

// The skill whose URI equals `uri` byte for byte, else -32602 "unknown skill {}".
std::expected<CatalogSkill, RpcError> get_catalog_skill(const SkillCatalog& catalog,
                                                        std::string_view uri);
// The "resources/read" result for a URI of the snapshot; nothing for any other URI or when the
// file can no longer be read safely.
std::optional<Json> read_catalog_resource(const SkillCatalog& catalog, std::string_view uri);
// The listing of a skill folder or one of its sub-folders, else -32602 "not a directory: {}".
std::expected<Json, RpcError> read_catalog_directory(const SkillCatalog& catalog,
                                                     std::string_view uri);

Json skill_to_json(const CatalogSkill& skill);
Json resource_to_json(const SkillResource& resource);

}  // namespace zorv::mcp
