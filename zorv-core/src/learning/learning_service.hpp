#pragma once

// What context retrieval asks of the learning loop on every call.

#include <memory>

#include "retrieval/retrieval_services.hpp"

namespace zorv::learning {

std::shared_ptr<retrieval::LearningService> make_learning_service();

}  // namespace zorv::learning
