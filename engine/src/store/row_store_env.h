// A test's layer over the row stores' own file layer (store/confined_env.h),
// to make the disk fail under the engine.
#pragma once

#include <functional>
#include <memory>

namespace leveldb {
class Env;
}

namespace vectordb {

// Given a store's file layer, answers the environment leveldb is handed in
// its place; that one reaches the files only through the layer it is given.
using RowStoreLayer = std::function<std::unique_ptr<leveldb::Env>(leveldb::Env* files)>;

// The layer over the file layer of each row store opened from now on; an
// empty one gives leveldb the file layer itself. What `layer` makes is
// owned by its store and deleted after the database; whatever it relies on
// stays alive until every store opened with it is closed.
void set_row_store_layer(RowStoreLayer layer);

}  // namespace vectordb
