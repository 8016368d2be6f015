#include "base/text.h"
#include "search/context_assembly.h"
#include "search/retrieval.h"
#include "runtime/runtime.h"
#include "tokens/token_budget.h"

namespace halvex {

RuntimeResult<contract::SearchResponse> ContextRuntime::search(const contract::SearchRequest& request,
                                                               const SearchThen& then) {
  // Malformed requests are refused without waiting for the partition.
  if (auto ok = runtime::validate_search(request); !ok.ok()) return Err{std::move(ok).error()};
  const std::string& id = request.meta.request_id;
  return with_request(request.meta, [&](Store& store) -> RuntimeResult<contract::SearchResponse> {
    // An index that cannot be rebuilt holds no document: the search would
    // answer none.
    if (auto ready = lexical_ready(id); !ready.ok()) {
      return Err{std::move(ready).error()};
    }
    // A search never writes, so it runs with the fixed plan and no refresh.
    auto outcome = retrieval::execute_search(store, request, retrieval::TaskContext{});
    // Damage met in the lexical index, or its file changed under the search
    // by another program (its answer cannot be trusted then): the search
    // holds nothing of the index any more, so the index is rebuilt and the
    // search runs once more.
    if (store.lexical_in_doubt()) {
      if (auto ready = runtime::ready_lexical_index(store, OperationBoundary{}, id); !ready.ok()) {
        return Err{std::move(ready).error()};
      }
      outcome = retrieval::execute_search(store, request, retrieval::TaskContext{});
    }
    if (!outcome.ok()) return Err{runtime::search_failure(store, std::move(outcome).error(), id)};
    if (then) then(store, outcome.value().response);
    return std::move(outcome.value().response);
  });
}

RuntimeResult<contract::ContextBundle> ContextRuntime::assemble(const contract::ContextRequest& request) {
  // Every check that needs no Store runs before the lock, in this order.
  if (auto v = request.meta.partition.validate(); !v.ok()) return Err{RuntimeError::from(v.error())};
  const std::string& id = request.meta.request_id;
  const contract::ContextBudget& budget = request.budget;
  if (base::trim(request.intent).empty() || budget.max_tokens == 0) {
    return Err{RuntimeError::invalid("intent must be non-empty and max_tokens must be positive", id)};
  }
  if (budget.reserved_response_tokens >= budget.max_tokens) {
    return Err{RuntimeError::invalid("reserved_response_tokens must be smaller than max_tokens", id)};
  }
  if (auto probe = token_budget::count(budget.tokenizer, ""); !probe.ok()) {
    return Err{RuntimeError::invalid(std::move(probe).error(), id)};
  }
  return with_request(request.meta, [&](Store& store) -> RuntimeResult<contract::ContextBundle> {
    if (auto ready = lexical_ready(id); !ready.ok()) {
      return Err{std::move(ready).error()};
    }
    auto bundle = context_assembly::assemble(store, request, *clock_);
    // As a search, when its search failed (it does before the decision is
    // written).
    if (!bundle.ok() && store.lexical_in_doubt()) {
      if (auto ready = runtime::ready_lexical_index(store, OperationBoundary{}, id); !ready.ok()) {
        return Err{std::move(ready).error()};
      }
      bundle = context_assembly::assemble(store, request, *clock_);
    }
    if (!bundle.ok()) return Err{runtime::search_failure(store, std::move(bundle).error(), id)};
    return std::move(bundle).value();
  });
}

}  // namespace halvex
