// A test's layer over the row stores' own file layer (store/confined_env.h),
// to make the disk fail under the engine, and a test's way of starting their
// background threads and the recovery's row reader, to make one fail to
// start.
#pragma once

#include <functional>
#include <memory>
#include <thread>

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

// Starts a thread that runs `body`, or throws as std::thread's constructor
// does when it cannot (std::system_error, std::bad_alloc).
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// How the row stores opened from now on start their background thread
// (store/background_work.h); an empty one starts a std::thread.
void set_row_store_thread_start(ThreadStart start);

// How the engine's recovery starts the thread that reads the rows back
// (api/records.cc); an empty one starts a std::thread.
void set_row_reader_thread_start(ThreadStart start);

// Starts `body` on a thread, through `start` or as a std::thread when it is
// empty, into `thread`: 0, or the errno of why it could not start (ENOMEM
// without memory, EAGAIN for a refusal that names none).
int start_thread(const ThreadStart& start, std::function<void()> body, std::thread& thread);

}  // namespace vectordb
