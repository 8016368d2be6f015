// Compiled by CTest, never linked: what a const Store hands out (its vector
// engine, its file systems, its lexical index, the relation index) only
// reads. Built once per case with that case's macro defined, which must fail
// to compile; and once with ALLOWED, where each case is written as the owner
// of a writable object writes it, which must compile.
#include "storage/lexical/database.h"
#include "storage/store.h"

namespace halvex {

const contract::Value kRecords = contract::Value::array({});

#if defined(ALLOWED)

// The vector engine's writers, on the Store's own engine.
Result<contract::Value, base::Failure> engine_upsert(engine_shim::Engine& engine) { return engine.upsert(kRecords); }
Result<void, base::Failure> engine_remove(engine_shim::Engine& engine) { return engine.remove({"id"}); }
Result<int32_t> engine_recover(engine_shim::Engine& engine) { return engine.recover(); }

// The local file system's writers, as PellorFs runs them on its own.
ghcore::Result<uint64_t> local_write(ghcore::LocalFileSystem& fs) {
  return fs.write("f", "x", 0, ghcore::WriteMode::CreateNew);
}
ghcore::Status local_remove(ghcore::LocalFileSystem& fs) { return fs.remove("f"); }
ghcore::Status local_remove_all(ghcore::LocalFileSystem& fs) { return fs.remove_all("d"); }
ghcore::Status local_replace(ghcore::LocalFileSystem& fs) { return fs.replace("f", "g"); }
ghcore::Status local_ensure_parent_dirs(ghcore::LocalFileSystem& fs) { return fs.ensure_parent_dirs("d/f", 0755); }

// The context file system's writers, through a writable Store.
Status pellor_write(Store& store) { return store.fs().write("pellor://resources/f", "x"); }
Result<pellor::MutationReceipt> pellor_write_with_receipt(Store& store) {
  return store.fs().write_with_receipt("pellor://resources/f", "x");
}
pellor::ReadResult<pellor::MutationReceipt> pellor_remove(Store& store) {
  return store.fs().remove("pellor://resources/f", false);
}

// The map files are written by a writable Store's own writers.
Status persist_map(Store& store) { return store.end_batch(); }

// The lexical index's writers, on the Store's own index.
Status lexical_put(LexicalIndex& index) { return index.put("pellor://resources/f", "x"); }
Status lexical_remove(LexicalIndex& index) { return index.remove("pellor://resources/f"); }

// The relation index is changed through a writable Store.
Store::Attachment* relation_index(Store& store) { return store.relation_index(); }

// Inside the index: the statements of the writes, on the writable Database
// of the index's own writers. A const read prepares and steps queries.
Status database_exec(lexical_store::Database& db) { return db.exec("DELETE FROM pending"); }
Status database_prepare(lexical_store::Database& db, lexical_store::Statement& s) {
  return db.prepare(s, "DELETE FROM pending");
}
Status database_prepare_once(lexical_store::Database& db, lexical_store::Statement& s) {
  return db.prepare_once(s, "DELETE FROM pending");
}
Status database_query(const lexical_store::Database& db, lexical_store::Query& q) {
  return db.prepare(q, "SELECT uri FROM pending");
}
sqlite3_stmt* statement_get(lexical_store::Statement& s) { return s.get(); }
int statement_use(lexical_store::Statement& s) { return lexical_store::Use(s).step(); }
int query_use(const lexical_store::Query& q) { return lexical_store::Use(q).step(); }

#elif defined(ENGINE_UPSERT)
Result<contract::Value, base::Failure> engine_upsert(const Store& store) { return store.engine().upsert(kRecords); }
#elif defined(ENGINE_REMOVE)
Result<void, base::Failure> engine_remove(const Store& store) { return store.engine().remove({"id"}); }
#elif defined(ENGINE_RECOVER)
Result<int32_t> engine_recover(const Store& store) { return store.engine().recover(); }

#elif defined(LOCAL_WRITE)
ghcore::Result<uint64_t> local_write(const Store& store) {
  return store.fs().file_system().write("f", "x", 0, ghcore::WriteMode::CreateNew);
}
#elif defined(LOCAL_REMOVE)
ghcore::Status local_remove(const Store& store) { return store.fs().file_system().remove("f"); }
#elif defined(LOCAL_REMOVE_ALL)
ghcore::Status local_remove_all(const Store& store) { return store.fs().file_system().remove_all("d"); }
#elif defined(LOCAL_REPLACE)
ghcore::Status local_replace(const Store& store) { return store.fs().file_system().replace("f", "g"); }
#elif defined(LOCAL_ENSURE_PARENT_DIRS)
ghcore::Status local_ensure_parent_dirs(const Store& store) { return store.fs().file_system().ensure_parent_dirs("d/f", 0755); }

#elif defined(PELLOR_WRITE)
Status pellor_write(const Store& store) { return store.fs().write("pellor://resources/f", "x"); }
#elif defined(PELLOR_WRITE_WITH_RECEIPT)
Result<pellor::MutationReceipt> pellor_write_with_receipt(const Store& store) {
  return store.fs().write_with_receipt("pellor://resources/f", "x");
}
#elif defined(PELLOR_REMOVE)
pellor::ReadResult<pellor::MutationReceipt> pellor_remove(const Store& store) {
  return store.fs().remove("pellor://resources/f", false);
}

#elif defined(PERSIST_MAP)
Status persist_map(const Store& store) { return store.persist_map(); }

#elif defined(LEXICAL_PUT)
Status lexical_put(const Store& store) { return store.lexical().put("pellor://resources/f", "x"); }
#elif defined(LEXICAL_REMOVE)
Status lexical_remove(const Store& store) { return store.lexical().remove("pellor://resources/f"); }

#elif defined(RELATION_INDEX)
Store::Attachment* relation_index(const Store& store) { return store.relation_index(); }

// A const Store reaches its index's connection only as a const State's, so
// a const Database (the State is private: these take that Database).
#elif defined(DATABASE_EXEC)
Status database_exec(const lexical_store::Database& db) { return db.exec("DELETE FROM pending"); }
#elif defined(DATABASE_PREPARE)
Status database_prepare(const lexical_store::Database& db, lexical_store::Statement& s) {
  return db.prepare(s, "DELETE FROM pending");
}
#elif defined(DATABASE_PREPARE_ONCE)
Status database_prepare_once(const lexical_store::Database& db, lexical_store::Statement& s) {
  return db.prepare_once(s, "DELETE FROM pending");
}
// The statements of a const State's parts are const.
#elif defined(STATEMENT_GET)
sqlite3_stmt* statement_get(const lexical_store::Statement& s) { return s.get(); }
#elif defined(STATEMENT_USE)
int statement_use(const lexical_store::Statement& s) { return lexical_store::Use(s).step(); }
#endif

}  // namespace halvex
