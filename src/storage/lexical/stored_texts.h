// The lowered texts the lexical index keeps (up to 16 KiB each, the
// `texts` table) and their sketches (the `sketches` table), for the exact
// substring tests of phrases and anchors. The sketches are read into memory
// all at once by a test that needs many, then kept in step with the
// writes, so that later tests read only the texts whose sketch lets them
// hold the needle. They are held as offsets into one buffer this class
// owns: no view of them leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/lexical/database.h"
#include "storage/lexical/documents.h"

namespace halvex::lexical_store {

// Texts up to this size are kept lowered in the index; a larger one (few
// documents, but most of the bytes where a folder's overview gathers its
// files) is read from its file when a test needs it.
inline constexpr size_t kKeptTextMax = 16 * 1024;

class StoredTexts {
 public:
  Status prepare(Database& db);
  // Stores the packed text and sketch of the document at `row`.
  Status insert(Database& db, int64_t row, std::string_view packed, std::string_view sketch);
  // The document at `row`, its rows stored, now has `ordinal`: sketches in
  // memory follow it.
  void added(uint32_t ordinal, int64_t row, std::string_view sketch) {
    if (!sketches_.empty()) keep_sketch(ordinal, row, sketch);
  }
  Status remove(Database& db, int64_t row);
  // The document at `ordinal` is gone.
  void forget(uint32_t ordinal) const;
  // Forgets every sketch in memory (the documents were reloaded).
  void drop_sketches() const;
  // Appends to `out` those of `candidates` (by ordinal; every document of
  // `docs` when null) whose kept text holds `lowered`. With `common`, the
  // caller expects most texts to hold it: all are read in storage order.
  Status holding(const Database& db, const DocumentTable& docs, std::string_view lowered,
                 const std::vector<uint8_t>* candidates, bool common, std::vector<const IndexedDocument*>& out) const;

 private:
  struct Sketch {
    int64_t row = 0;  // 0: none (rows begin at 1)
    size_t offset = 0;
    uint32_t size = 0;
  };
  Status load_sketches(const Database& db, const DocumentTable& docs) const;
  void keep_sketch(uint32_t ordinal, int64_t row, std::string_view bits) const;
  bool sketched(const IndexedDocument& d) const {
    return d.ordinal < sketches_.size() && sketches_[d.ordinal].row == d.row;
  }
  std::string_view bits(uint32_t ordinal) const {
    const Sketch& k = sketches_[ordinal];
    return std::string_view(bytes_).substr(k.offset, k.size);
  }

  Statement insert_text_, delete_text_, insert_sketch_, delete_sketch_;
  Query text_of_row_, all_texts_, all_sketches_;
  // By ordinal; empty until a test reads them. A cache: reads fill it.
  mutable std::vector<Sketch> sketches_;
  mutable std::string bytes_;     // the sketches' bits, and those of sketches written over
  mutable size_t live_bytes_ = 0;  // of the sketches in sketches_
};

}  // namespace halvex::lexical_store
