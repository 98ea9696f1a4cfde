/*
 * Defines the plain structs that carry a lookup's input and output, and the descriptors through
 * which the record kit reaches their members. Each descriptor entry pairs a JSON key with a member
 * pointer; the parameters add help texts. A new member therefore needs an entry here as well as
 * its declaration, or the record kit has no way to know of it.
 */
#pragma once

// The parameters, result and verdict of `truth_lookup`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record_kit/record.hpp"

namespace zorv::truth_engine {

enum class PremiseCheck : std::uint8_t { CORROBORATED, CONTRADICTED, UNCORROBORATED };

// The traits below receive just this array, so the names must stand in enumerator order:
// CONTRADICTED has the value 1 and its name is at index 1.
inline constexpr std::array<std::string_view, 3> kPremiseCheckNames = {
    "CORROBORATED", "CONTRADICTED", "UNCORROBORATED"};

struct TruthLookupParams {
  std::string query;
  std::optional<std::string> library;
  std::optional<std::string> claim;
  std::optional<std::string> project_root;
  // The descriptor below repeats this default; change both together.
  bool allow_external = true;
};

struct TruthLookupResult {
  std::string status;
  bool verified = false;
  // Starts as UNCORROBORATED, so a result nobody has filled in claims neither support nor
  // contradiction.
  PremiseCheck premise_check = PremiseCheck::UNCORROBORATED;
  std::string source_tier;
  std::vector<std::string> sources;
  std::vector<std::string> citations;
  std::optional<std::string> manifest_sha256;
  std::string summary;
  std::vector<std::string> warnings;
};

}  // namespace zorv::truth_engine

namespace zorv::record_kit {

template <>
struct ValueTraits<truth_engine::PremiseCheck>
    : UnitEnumTraits<truth_engine::PremiseCheck, truth_engine::kPremiseCheckNames> {
  static const SchemaTypeInfo& type_info();
};

ZORV_RECORD(
    truth_engine::TruthLookupParams, "TruthLookupParams",
    required("query", &R::query,
             "Library, API symbol, or claim to verify against pinned documentation."),
    optional("library", &R::library,
             "Optional library/package name (e.g., \"boost\", \"nlohmann-json\")."),
    optional("claim", &R::claim,
             "Optional explicit premise/claim to check against primary docs "
             "(anti-sycophancy gate)."),
    path_field(optional("project_root", &R::project_root,
                        "Optional project root path (honors `.zorv/isolated` NDA hard wall).")),
    defaulted("allow_external", &R::allow_external, true,
              "Allow external pinned Context7 / opt-in Tier-1 lookup when local corpus lacks "
              "primary source."));

template <>
struct RecordInfo<truth_engine::TruthLookupResult> {
  static constexpr std::string_view name = "TruthLookupResult";
  static constexpr std::string_view type_id = "zorv_server::truth_engine::TruthLookupResult";
  static const auto& fields() {
    using R = truth_engine::TruthLookupResult;
    // Among these entries citations alone has a default, an empty vector; manifest_sha256 is
    // registered as required although its member is optional. The tuple is static, so the returned
    // reference stays valid.
    static const auto f =
        std::tuple{required("status", &R::status),
                   required("verified", &R::verified),
                   required("premise_check", &R::premise_check),
                   required("source_tier", &R::source_tier),
                   required("sources", &R::sources),
                   defaulted_unlisted("citations", &R::citations, std::vector<std::string>{}),
                   required("manifest_sha256", &R::manifest_sha256),
                   required("summary", &R::summary),
                   required("warnings", &R::warnings)};
    return f;
  }
};

}  // namespace zorv::record_kit
