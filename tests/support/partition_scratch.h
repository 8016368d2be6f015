// A partition store opened in a scratch data root, for the resource tests;
// reopening it runs the same load as a process that starts again.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "storage/store.h"
#include "support/scratch_dir.h"

namespace halvex::testing {

class PartitionScratch {
 public:
  PartitionScratch() {
    for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL",
                          "HALVEX_EMBED_DIMENSION", "HALVEX_LLM_API_BASE", "HALVEX_LLM_API_KEY", "HALVEX_LLM_MODEL",
                          "HALVEX_RERANK_API_BASE", "HALVEX_RERANK_API_KEY", "HALVEX_RERANK_MODEL",
                          "HALVEX_RERANK_PROVIDER", "HALVEX_PROVIDER_TIMEOUT_MS"}) {
      unsetenv(v);
    }
    reopen();
  }

  Store& store() { return *store_; }
  const ScratchDir& dir() const { return dir_; }

  // Drops the open store (and its writer lock) and opens the partition anew;
  // what the open logs is dropped unless `quiet` is false.
  void reopen(bool quiet = true) {
    store_.reset();
    if (quiet) ::testing::internal::CaptureStderr();
    auto opened = Store::open_partition_with_bundle(dir_.path(), contract::PartitionKey{"app", "user", std::nullopt},
                                                    std::nullopt, false);
    if (quiet) (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::make_unique<Store>(std::move(opened).value());
  }

  // Drops the open store, as a process that ends.
  void close() { store_.reset(); }

  // Empties the partition's files and maps (the vector index is left as it
  // is: without an embedding model it stays empty) and opens it again.
  void wipe() {
    const std::filesystem::path root = store_->root();
    store_.reset();
    std::filesystem::remove_all(root / "pellor");
    std::filesystem::remove_all(root / "repositories");
    reopen();
  }

  // Every file of the partition's context file system and both repository
  // maps, by path relative to the partition root.
  std::map<std::string, std::string> snapshot() const {
    namespace fsys = std::filesystem;
    std::map<std::string, std::string> out;
    const fsys::path root = store_->root();
    for (const char* sub : {"pellor", "repositories"}) {
      if (!fsys::exists(root / sub)) continue;
      for (const auto& e : fsys::recursive_directory_iterator(root / sub)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fsys::relative(e.path(), root).string();
        std::ifstream in(e.path(), std::ios::binary);
        out[rel] = std::string((std::istreambuf_iterator<char>(in)), {});
      }
    }
    return out;
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace halvex::testing
