#pragma once

#include <memory>

#include "retrieval/retrieval_services.hpp"

namespace zorv::skills_engine {

// What context retrieval asks of the skills engine: outside skills on the default home and the
// usage count of every skill it recommends.
std::shared_ptr<retrieval::SkillsService> make_retrieval_skills_service();

}  // namespace zorv::skills_engine
