/*
 * Settles which model configuration a call uses, then hands the request to the free
 * retrieve_context function with the router and services the object holds.
 */
#include "retrieval/core_retrieval_service.hpp"

#include "models/model_config.hpp"
#include "retrieval/retrieval.hpp"

namespace zorv::retrieval {

Result<CtxRetrieveResult> CoreRetrievalService::retrieve_context(const CtxRetrieveRequest& request,
                                                                 ModelConfigSource config) {
  models::ModelConfig model;
  // A state_copy call without a held configuration also takes the load below.
  if (config == ModelConfigSource::state_copy && config_in_force_) {
    model = config_in_force_->read();
  } else {
    // An unreadable stored configuration means full-text search only, without reranking.
    auto loaded = models::load_model_config(router_->home());
    if (loaded) model = std::move(*loaded);
  }
  return retrieval::retrieve_context(*router_, std::move(model), request, services_);
}

}  // namespace zorv::retrieval
