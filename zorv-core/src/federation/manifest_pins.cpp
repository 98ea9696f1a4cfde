/*
 * Reads and parses a home's pins document, then moves its "pins" object out, passing read and
 * parse errors on unchanged.
 */
#include "federation/manifest_pins.hpp"

#include "util/files.hpp"

namespace zorv::federation {

Result<json::Value> read_manifest_pins(const HomeLayout& home, json::DuplicateKeys duplicates) {
  auto text = util::read_file(home.manifest_pins_path());
  if (!text) return fail(text.error());
  auto doc = json::parse(*text, duplicates);
  if (!doc) return fail(doc.error());
  // The order matters: the key is looked up only once the document is known to be an object.
  if (!doc->is_object() || !doc->contains("pins") || !(*doc)["pins"].is_object()) {
    return json::Value::object();
  }
  return std::move((*doc)["pins"]);
}

}  // namespace zorv::federation
