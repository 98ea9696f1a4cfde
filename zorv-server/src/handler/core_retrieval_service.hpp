#pragma once

#include <memory>

#include "federation/retrieval_services.hpp"
#include "handler/retrieval_service.hpp"
#include "storage/db_router.hpp"

namespace zorv::handler {

// The retrieval tools' service backed by the core pipeline on the state's database router.
class CoreRetrievalService final : public RetrievalService {
 public:
  CoreRetrievalService(std::shared_ptr<storage::DbRouter> router,
                       federation::RetrievalServices services)
      : router_(std::move(router)), services_(std::move(services)) {}

  Result<CtxRetrieveResult> retrieve_context(const RetrievalRequest& request,
                                             ModelConfigSource config) override;

 private:
  std::shared_ptr<storage::DbRouter> router_;
  federation::RetrievalServices services_;
};

}  // namespace zorv::handler
