// The RAII owner of one vector engine handle: JSON values in, JSON values or
// counts out, failures as the engine's own error texts.
//
// An Engine has no lock of its own, and reopen() swaps its handle: every
// call REQUIRES the partition's lock held (the runtime's store lock,
// ContextRuntime::with_store), or sole ownership of the Store that holds it;
// a const call may be made by a thread working for the operation that holds
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "contract/json_value.h"

namespace halvex::engine_shim {

class Engine {
 public:
  // Opens (creating when missing) the engine directory `path`, passed to the
  // engine as its native bytes. A failure is answered, never logged by the
  // engine: the caller tells it.
  static Result<Engine> open(const std::string& path, const contract::Value& config);

  Engine(Engine&& o) noexcept
      : handle_(o.handle_),
        path_(std::move(o.path_)),
        config_(std::move(o.config_)),
        closed_(std::move(o.closed_)),
        closed_kind_(o.closed_kind_) {
    o.handle_ = nullptr;
  }
  Engine& operator=(Engine&& o) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Writes are not const: a const Engine, as a const Store hands out, only
  // searches. A write, or a reopen, that fails is the server's trouble (the
  // records are the Store's own): of kind StorageFull when the row store's
  // files met a full disk, a quota or the file size limit, as the engine
  // learnt from the failing call's errno, StorageFault otherwise.
  Result<contract::Value, base::Failure> upsert(const contract::Value& records);
  Result<contract::Value> search(const contract::Value& query) const;
  Result<void, base::Failure> remove(const std::vector<std::string>& ids);
  // Rebuilds the index from the stored rows; the number replayed.
  Result<int32_t> recover();
  // Closes the handle, opens the directory again and recovers: after a
  // failed write the rows may hold what the write was refused, and the row
  // store keeps a failed sync's error until it is reopened. The number of
  // rows replayed. When it fails the Engine stays closed, and every call
  // answers why until a reopen succeeds; the engine logs no line for it,
  // as the caller tells of it. With `path`, the directory is taken there
  // (where the one it was opened in is now), and named there from then on.
  Result<int32_t, base::Failure> reopen(const std::string& path = {});
  // The id of every record, in no set order.
  Result<std::vector<std::string>> ids() const;
  // How many ids and a digest of them, made without listing them.
  struct IdDigest {
    uint64_t count = 0;
    uint64_t sum = 0;  // of the ids' XXH64 hashes, wrapping
    void add(std::string_view id);
    friend bool operator==(const IdDigest&, const IdDigest&) = default;
  };
  Result<IdDigest> id_digest() const;

  // Turns a function's code and answer text into a value (freeing the text).
  static Result<contract::Value> take_json(int32_t code, char* answer);

 private:
  Engine(void* handle, std::string path, std::string config)
      : handle_(handle), path_(std::move(path)), config_(std::move(config)) {}
  // The error a call on a closed Engine answers: "vector index closed",
  // then why the last reopen failed.
  std::string closed_error() const;
  base::Failure closed_failure() const { return {closed_kind_, closed_error()}; }

  void* handle_;
  std::string path_;
  std::string config_;  // the configuration text it was opened with
  std::string closed_;  // why the last reopen failed
  base::FailureKind closed_kind_ = base::FailureKind::StorageFault;
};

// The calling thread's last engine error text.
std::string last_error();
// The calling thread's last engine error, of the kind its errno tells:
// StorageFull for a full disk, a quota or the file size limit, StorageFault
// for anything else.
base::Failure last_failure();

// Refuses a text the C interface cannot carry.
Status check_no_nul(std::string_view text);

}  // namespace halvex::engine_shim
