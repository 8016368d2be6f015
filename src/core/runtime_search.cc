#include "core/retrieval.h"
#include "core/runtime.h"

namespace halvex {

RuntimeResult<contract::SearchResponse> ContextRuntime::search(const contract::SearchRequest& request) {
  // Malformed requests are refused without waiting for the partition.
  if (auto ok = runtime::validate_search(request); !ok.ok()) return Err{std::move(ok).error()};
  return with_request(request.meta, [&](Store& store) -> RuntimeResult<contract::SearchResponse> {
    // A search never writes, so it runs with the fixed plan and no refresh.
    auto outcome = retrieval::execute_search(store, request, retrieval::TaskContext{});
    if (!outcome.ok()) return Err{RuntimeError::internal(std::move(outcome).error(), request.meta.request_id)};
    return std::move(outcome.value().response);
  });
}

}  // namespace halvex
