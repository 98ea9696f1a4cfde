/*
 * Reads and writes the two scope types as JSON and supplies the schemas of the scopes, the budget
 * profile and the band. Both scopes share one pair of templates and differ only in their name
 * list, so a change to `decode_scope` or `write_scope` alters both wire forms. Each `type_info`
 * builds its description once, on first call, and hands out a reference to it.
 */
#include "records/retrieval_wire.hpp"

namespace zorv::record_kit {

using namespace records;
using namespace retrieval;

namespace {

// The scopes: two plain names, read like any unit enumeration, and "specific" with a list
// of ids, which only the map form can carry.
template <class Scope>
DecodeStatus decode_scope(const Json& v, Scope& out, const std::array<std::string_view, 3>& names) {
  using Kind = typename Scope::Kind;
  // `names` has to follow the order of `Kind`, since the enumerator's value picks the entry.
  const std::string_view specific = names[static_cast<std::size_t>(Kind::specific)];
  // A bare "specific" carries no ids, so it is refused here with its own message before the
  // enumeration reader could accept it.
  if (v.is_string() && v.get_ref<const std::string&>() == specific) {
    return invalid_type_text("unit variant", "newtype variant");
  }
  // {"specific": ["a", "b"]} gives the kind `specific` with ids a and b. An object with a second
  // key skips this branch and goes to the enumeration reader.
  if (v.is_object() && v.size() == 1 && v.begin().key() == specific) {
    std::vector<std::string> ids;
    if (auto s = ValueTraits<std::vector<std::string>>::decode(v.begin().value(), ids); !s) {
      return s;
    }
    // `out` is assigned only after the ids have decoded, so a failure among them leaves the
    // caller's value as it was.
    out = Scope{Kind::specific, std::move(ids)};
    return {};
  }
  Kind kind{};
  if (auto s = decode_unit_enum(v, kind, names); !s) return s;
  out = Scope{kind, {}};
  return {};
}

template <class Scope>
Json write_scope(const Scope& v, const std::array<std::string_view, 3>& names) {
  // Mirrors the map form that `decode_scope` reads; for other kinds the id list is not written.
  if (v.kind == Scope::Kind::specific) return Json{{"specific", v.specific}};
  return names[static_cast<std::size_t>(v.kind)];
}

// `first` and `last` are the plain names; "specific" is offered only as an object that requires
// its list and admits no other key.
Json scope_schema(std::string_view first, std::string_view last) {
  return Json{
      {"oneOf",
       Json::array({Json{{"enum", Json::array({first, last})}, {"type", "string"}},
                    Json{{"additionalProperties", false},
                         {"properties",
                          {{"specific", {{"items", {{"type", "string"}}}, {"type", "array"}}}}},
                         {"required", Json::array({"specific"})},
                         {"type", "object"}}})}};
}

template <std::size_t N>
Json string_enum_schema(const std::array<std::string_view, N>& names) {
  Json values = Json::array();
  for (auto n : names) values.push_back(n);
  return Json{{"enum", std::move(values)}, {"type", "string"}};
}

SchemaTypeInfo own_type(std::string name, Json schema) {
  // The builder keeps its own copy of the schema, so it stays usable after `own_type` returns.
  return SchemaTypeInfo{"zorv_core::federation::ctx_retrieve::" + name, name, false,
                        [schema](SchemaBuildContext&) { return schema; }};
}

}  // namespace

DecodeStatus ValueTraits<AgentScope>::decode(const Json& v, AgentScope& out) {
  return decode_scope(v, out, kAgentScopeNames);
}
Json ValueTraits<AgentScope>::write(const AgentScope& v) {
  return write_scope(v, kAgentScopeNames);
}
const SchemaTypeInfo& ValueTraits<AgentScope>::type_info() {
  static const auto info = own_type("AgentScope", scope_schema("current", "all"));
  return info;
}

DecodeStatus ValueTraits<CrossProjectScope>::decode(const Json& v, CrossProjectScope& out) {
  return decode_scope(v, out, kCrossProjectScopeNames);
}
Json ValueTraits<CrossProjectScope>::write(const CrossProjectScope& v) {
  return write_scope(v, kCrossProjectScopeNames);
}
const SchemaTypeInfo& ValueTraits<CrossProjectScope>::type_info() {
  static const auto info = own_type("CrossProjectScope", scope_schema("active_only", "all"));
  return info;
}

const SchemaTypeInfo& ValueTraits<BudgetProfile>::type_info() {
  // These names are spelled out by hand to carry descriptions, so a change to
  // `kBudgetProfileNames` has to be repeated here.
  static const auto info = own_type(
      "BudgetProfile",
      Json{{"oneOf", Json::array({Json{{"enum", Json::array({"auto"})}, {"type", "string"}},
                                  Json{{"const", "memory_heavy"},
                                       {"description", "70% memory / 30% RAG"},
                                       {"type", "string"}},
                                  Json{{"const", "balanced"},
                                       {"description", "50% memory / 50% RAG"},
                                       {"type", "string"}},
                                  Json{{"const", "rag_heavy"},
                                       {"description", "15% memory / 85% RAG"},
                                       {"type", "string"}}})}});
  return info;
}

const SchemaTypeInfo& ValueTraits<CragBand>::type_info() {
  static const auto info = own_type("CragBand", string_enum_schema(kCragBandNames));
  return info;
}

}  // namespace zorv::record_kit
