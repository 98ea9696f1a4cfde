/*
 * Builds the JSON schema of PremiseCheck as a string type whose enum list is copied from
 * kPremiseCheckNames, so both follow one table. The static is initialised on the first call and
 * shared by later ones.
 */
#include "truth_engine/truth_records.hpp"

namespace zorv::record_kit {

const SchemaTypeInfo& ValueTraits<truth_engine::PremiseCheck>::type_info() {
  static const SchemaTypeInfo info{"zorv_server::truth_engine::PremiseCheck", "PremiseCheck", false,
                                   [](SchemaBuildContext&) {
                                     Json values = Json::array();
                                     for (auto n : truth_engine::kPremiseCheckNames)
                                       values.push_back(n);
                                     return Json{{"enum", std::move(values)}, {"type", "string"}};
                                   }};
  return info;
}

}  // namespace zorv::record_kit
