/*
 * Answers retrieval requests by choosing a model configuration, copying the request into the
 * pipeline's own form and running the pipeline on the router.
 */
#include "handler/core_retrieval_service.hpp"

#include "federation/retrieval/retrieval.hpp"
#include "models/model_config.hpp"

namespace zorv::handler {

Result<records::CtxRetrieveResult> CoreRetrievalService::retrieve_context(
    const RetrievalRequest& request, ModelConfigSource config) {
  models::ModelConfig model;
  // The configuration in force is read only when asked for and present; a stored request, or a
  // missing lock, loads from the home instead.
  if (config == ModelConfigSource::state_copy && config_in_force_) {
    model = config_in_force_->read();
  } else {
    // An unreadable stored configuration means full-text search only, without reranking.
    auto loaded = models::load_model_config(router_->home());
    if (loaded) model = std::move(*loaded);
  }
  // Copied field by field, so a field added to RetrievalRequest has no effect until it is copied
  // here too.
  federation::CtxRetrieveRequest req;
  req.query = request.query;
  req.agent_id = request.agent_id;
  req.project_root = request.project_root;
  req.git_branch = request.git_branch;
  req.as_of_valid = request.as_of_valid;
  req.agent_scope = request.agent_scope;
  req.cross_project_scope = request.cross_project_scope;
  req.max_tokens = request.max_tokens;
  req.limit = request.limit;
  req.budget_profile = request.budget_profile;
  return federation::retrieve_context(*router_, std::move(model), std::move(req), services_);
}

}  // namespace zorv::handler
