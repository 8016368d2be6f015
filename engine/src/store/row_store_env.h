// The file environment under the row stores' own file layer
// (store/confined_env.h): leveldb's own, unless a test puts one of its own
// in its place (to make the disk fail under the engine).
#pragma once

namespace leveldb {
class Env;
}

namespace vectordb {

// The environment below the file layer of the row stores opened from now
// on; null gives back leveldb's own. The caller keeps `env` alive until
// every store opened with it is closed.
void set_row_store_env(leveldb::Env* env);

}  // namespace vectordb
