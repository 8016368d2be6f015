/* The vector index engine's C interface. Texts are NUL-terminated UTF-8 JSON;
 * every text handed out through out_json is released with gh_engine_free.
 * Functions returning a code answer 0 (recover: the row count) or -1, after
 * which gh_engine_last_error() tells the calling thread what failed. */
#ifndef GH_ENGINE_H_
#define GH_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* path: directory of the row table; config_json may be null or empty. */
int32_t gh_engine_open(const char* path, const char* config_json, void** out_handle);
/* As gh_engine_open, without logging a failure to open the row table: for a
 * caller that opens again and again while its disk stays full, and tells of
 * the failures itself. */
int32_t gh_engine_open_unlogged(const char* path, const char* config_json, void** out_handle);
/* Always 0; a null handle is fine. */
int32_t gh_engine_close(void* handle);
/* records_json: [{"id","vector","label"?,"sparse_terms"?,"sparse_values"?,"fields"?}, ...];
 * out_json may be null (no answer), else receives {"count","labels"}. */
int32_t gh_engine_upsert(void* handle, const char* records_json, char** out_json);
/* query_json: {"vector","topk","dsl","sparse_terms","sparse_values"};
 * out_json receives {"count","results":[{"label","id","score"}],"extra"}. */
int32_t gh_engine_search(void* handle, const char* query_json, char** out_json);
/* ids_json: {"ids":[...]} */
int32_t gh_engine_delete(void* handle, const char* ids_json);
/* out_json receives {"ids":[...]}: the id of every record, in no set order
 * (once recovered, a record whose fields hold no "id" has none to list). */
int32_t gh_engine_ids(void* handle, char** out_json);
/* out_json receives {"count","digest"}: how many ids gh_engine_ids lists and
 * the wrapping sum of their XXH64 hashes (seed 0), as 16 lowercase hex
 * digits, so that a caller who knows the same ids sees it without a list. */
int32_t gh_engine_id_digest(void* handle, char** out_json);
/* The hash of one id that the digest sums: a caller adds its own ids' with it. */
uint64_t gh_engine_id_hash(const char* id, size_t len);
/* Rebuilds index and id maps from the row table; the number of rows, or -1. */
int32_t gh_engine_recover(void* handle);
void gh_engine_free(char* text);
/* The calling thread's most recent failure text ("" before any); owned by the
 * engine. */
const char* gh_engine_last_error(void);
/* The errno behind that failure when the row table's files met one (an open,
 * or a write of rows: ENOSPC, EDQUOT or EFBIG for a full disk), learnt where
 * the system call failed; 0 for any other failure, or before any. */
int32_t gh_engine_last_errno(void);

#ifdef __cplusplus
}
#endif

#endif /* GH_ENGINE_H_ */
