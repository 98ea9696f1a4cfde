/*
 * Binds a database router, a model configuration lock and the retrieval services at construction,
 * so that a caller passes only the request and the source of the configuration. The router and the
 * lock are shared with other holders.
 */
#pragma once

#include <memory>

#include "models/live_model_config.hpp"
#include "retrieval/retrieval_service.hpp"
#include "retrieval/retrieval_services.hpp"
#include "storage/db_router.hpp"

namespace zorv::retrieval {

// The retrieval service backed by the core pipeline on the context's database router.
class CoreRetrievalService final : public RetrievalService {
 public:
  CoreRetrievalService(std::shared_ptr<storage::DbRouter> router,
                       std::shared_ptr<models::ModelConfigLock> config_in_force,
                       RetrievalServices services)
      : router_(std::move(router)),
        config_in_force_(std::move(config_in_force)),
        services_(std::move(services)) {}

  Result<CtxRetrieveResult> retrieve_context(const CtxRetrieveRequest& request,
                                             ModelConfigSource config) override;

 private:
  // Must not be null: retrieve_context dereferences it on every path.
  std::shared_ptr<storage::DbRouter> router_;
  // May be null; the stored configuration is then loaded whatever source was asked for.
  std::shared_ptr<models::ModelConfigLock> config_in_force_;
  RetrievalServices services_;
};

}  // namespace zorv::retrieval
