// Resource operations: the registry steps under the Store lock, their
// failures turned into domain errors by their kind.
#include "ingest/resource.h"
#include "runtime/runtime.h"

namespace halvex {

namespace {

template <class T, class E>
RuntimeResult<T> domain(Result<T, E> r, const contract::RequestMeta& meta) {
  if (r.ok()) return std::move(r).value();
  return Err{RuntimeError::domain(std::move(r).error(), meta.request_id)};
}

}  // namespace

RuntimeResult<contract::ResourceRegistration> ContextRuntime::register_resource(const contract::RequestMeta& meta,
                                                                                const contract::ResourceSpec& spec) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::ResourceRegistration> {
    if (auto v = runtime::validate_local_path("source.external_path", spec.source.external_path, meta.request_id);
        !v.ok()) {
      return Err{std::move(v).error()};
    }
    return domain(resource::register_resource(store, spec), meta);
  });
}

RuntimeResult<contract::ResourceSyncOutcome> ContextRuntime::sync_resource(const contract::RequestMeta& meta,
                                                                           const std::string& id,
                                                                           const std::string& content_digest,
                                                                           const std::string& revision) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::ResourceSyncOutcome> {
    // A sync answers what it indexed: not while the index cannot be rebuilt,
    // nor when damage its writes met (they leave the documents to the
    // rebuild) cannot be healed after it.
    const std::string& request_id = meta.request_id;
    if (auto ready = lexical_ready(request_id); !ready.ok()) {
      return Err{std::move(ready).error()};
    }
    auto synced = domain(resource::sync(store, id, content_digest, revision), meta);
    if (!synced.ok()) return synced;
    if (auto ready = runtime::ready_lexical_index(store, OperationBoundary{}, request_id); !ready.ok()) {
      return Err{std::move(ready).error()};
    }
    return synced;
  }, &id);
}

RuntimeResult<contract::ResourceStatus> ContextRuntime::remove_resource(const contract::RequestMeta& meta,
                                                                        const std::string& id) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::ResourceStatus> {
    return domain(resource::remove(store, id), meta);
  }, &id);
}

RuntimeResult<contract::ResourceStatus> ContextRuntime::resource_status(const contract::RequestMeta& meta,
                                                                        const std::string& id) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::ResourceStatus> {
    // The status counts documents indexed: it is not told while the index
    // cannot be rebuilt.
    if (auto ready = lexical_ready(meta.request_id); !ready.ok()) return Err{std::move(ready).error()};
    // A sync that a later operation will finish is under way, not failed.
    return domain(resource::status(store, id, recovering_.contains(id)), meta);
  });
}

RuntimeResult<std::optional<std::string>> ContextRuntime::resource_for_source(const contract::RequestMeta& meta,
                                                                              const std::string& external_path) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::optional<std::string>> {
    if (auto v = runtime::validate_local_path("source.external_path", external_path, meta.request_id); !v.ok()) {
      return Err{std::move(v).error()};
    }
    return domain(resource::find_by_source(store, external_path), meta);
  });
}

}  // namespace halvex
