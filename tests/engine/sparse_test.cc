/*
 * Exercises the sparse-vector pieces of the engine: the term hash, SparseRowIndex's mapping from
 * term hashes to dense columns, SparseDataHolder's conversion of string terms and float values
 * into points and query views and its scoring, and SparseDataset's row storage. Several tests
 * build rows through the holder and append them to its row index, so the term list and the stored
 * columns grow together. The save and load tests pin the on-disk bytes word by word and check that
 * each kind of malformed file is refused with its own return code and log line.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/detail/vector/sparse_retrieval/sparse_data_holder.h"
#include "index/detail/vector/sparse_retrieval/sparse_hash.h"
#include "log_capture.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vectordb::testing::LogCapture;
using halvex::testing::read_file;
using halvex::testing::ScratchDir;
using halvex::testing::write_file;

// Pins sparse_term_hash outputs for inputs of lengths 0, 3, 4, 40 and 100; the saved index stores
// these hashes, so changing the hash changes what load_data reads back.
TEST(SparseTermHash, CheckValues) {
  struct Case {
    std::string term;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0x9ae16a3b2f90404fULL},
      {"abc", 0x3a912f483a4ece31ULL},
      {"term", 0x79dc57bc502f28b9ULL},
      {std::string(40, 'a'), 0x766ed6cb772256ddULL},
      {std::string(100, 'a'), 0xf93c6eb79aef3e30ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(sparse_term_hash(c.term), c.want) << c.term.size();
}

// Traces column assignment: A and B get columns 0 and 1, then the new term C gets column 2, and
// entries come back ordered by column, so {B:5, C:6, A:7} returns cols 0,1,2 with vals 7,5,6. In
// the third call C appears twice and its values 1 and 0.5 are summed to 1.5. Each call replaces
// the output vectors rather than appending.
TEST(SparseRowIndex, ColumnsFollowFirstAppearanceAndRepeatsAreSummed) {
  SparseRowIndex index;
  index.init_empty_data(4);
  const uint64_t A = 100, B = 200, C = 300;
  std::vector<uint32_t> cols;
  std::vector<float> vals;
  ASSERT_EQ(index.index_by_terms({A, B}, {1.0f, 2.0f}, cols, vals), 0);
  EXPECT_THAT(cols, ElementsAre(0u, 1u));
  ASSERT_EQ(index.index_by_terms({B, C, A}, {5.0f, 6.0f, 7.0f}, cols, vals), 0);
  EXPECT_THAT(cols, ElementsAre(0u, 1u, 2u));
  EXPECT_THAT(vals, ElementsAre(7.0f, 5.0f, 6.0f));
  ASSERT_EQ(index.index_by_terms({C, A, C}, {1.0f, 2.0f, 0.5f}, cols, vals), 0);
  EXPECT_THAT(cols, ElementsAre(0u, 2u));
  EXPECT_THAT(vals, ElementsAre(2.0f, 1.5f));
  EXPECT_THAT(index.term_list(), ElementsAre(A, B, C));
}

// Shows the order of checks: a length mismatch returns -1 before the build state is looked at and
// leaves the outputs untouched, while matching lengths on an index that never ran init_empty_data
// return -2 after clearing the outputs.
TEST(SparseRowIndex, IndexByTermsErrors) {
  LogCapture log;
  SparseRowIndex unbuilt;
  std::vector<uint32_t> cols{9};
  std::vector<float> vals{9.0f};
  EXPECT_EQ(unbuilt.index_by_terms({1, 2}, {1.0f}, cols, vals), -1);
  EXPECT_THAT(cols, ElementsAre(9u));  // untouched
  EXPECT_EQ(unbuilt.index_by_terms({1}, {1.0f}, cols, vals), -2);
  EXPECT_TRUE(cols.empty());
  EXPECT_THAT(log.lines(), ElementsAre("error SparseRowIndex index_by_terms populate size not match 2!=1",
                                       "error SparseRowIndex index_by_terms but have not finish build terms"));
}

// Each malformed input has its own code: a null pointer -1, missing terms -6, terms and values of
// different lengths -4; on every failure the output pointer stays null.
TEST(SparseDataHolder, ConversionCodes) {
  SparseDataHolder holder(4, false);
  std::vector<std::string> terms{"a", "b"};
  std::vector<float> one{1.0f};
  std::shared_ptr<SparseDatapoint> out;
  std::shared_ptr<SparseDatapointView> view;
  LogCapture log;
  EXPECT_EQ(holder.make_sparse_point_by_low_level(nullptr, out), -1);
  FloatValSparseDatapointLowLevel no_terms{&one, nullptr};
  EXPECT_EQ(holder.make_sparse_point_by_low_level(&no_terms, out), -6);
  FloatValSparseDatapointLowLevel mismatch{&one, &terms};
  EXPECT_EQ(holder.make_sparse_view_by_low_level(&mismatch, view), -4);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(view, nullptr);
  EXPECT_THAT(log.lines(), ElementsAre("error make_sparse_view_by_low_level failed: query_sparse is null",
                                       "error make_sparse_view_by_low_level some logits wrong",
                                       "error make_sparse_view_by_low_level failed: raw_terms size not match 2!=1"));
}

// With l2 off the expected logits match a dot product over shared terms, with l2 on a squared
// distance over all terms. Query {a:1,c:2} against row {a:3,b:4}: dot 1*3 = 3, distance (1-3)^2 +
// 4^2 + 2^2 = 24. Against the empty row the dot is 0 and the distance is the query's squared norm,
// 1 + 4 = 5.
TEST(SparseDataHolder, ScoresAgainstRows) {
  struct Case {
    bool l2;
    float with_row0;  // query {a:1, c:2} against row 0 {a:3, b:4}
    float with_empty;
  };
  for (const Case& c : {Case{false, 3.0f, 0.0f}, Case{true, 4.0f + 16.0f + 4.0f, 5.0f}}) {
    SparseDataHolder holder(4, c.l2);
    std::vector<std::string> row_terms{"a", "b"};
    std::vector<float> row_vals{3.0f, 4.0f};
    FloatValSparseDatapointLowLevel row{&row_vals, &row_terms};
    std::shared_ptr<SparseDatapoint> p;
    ASSERT_EQ(holder.make_sparse_point_by_low_level(&row, p), 0);
    ASSERT_EQ(holder.row_index().append(*p), 0);
    ASSERT_EQ(holder.row_index().append(SparseDatapoint{}), 0);  // a record without sparse data

    std::vector<std::string> q_terms{"c", "a"};
    std::vector<float> q_vals{2.0f, 1.0f};
    FloatValSparseDatapointLowLevel q{&q_vals, &q_terms};
    std::shared_ptr<SparseDatapointView> view;
    ASSERT_EQ(holder.make_sparse_view_by_low_level(&q, view), 0);
    EXPECT_EQ(holder.row_index().term_list().size(), 3u);  // the query registered "c"
    EXPECT_EQ(holder.logit(*view, 0), c.with_row0) << c.l2;
    EXPECT_EQ(holder.logit(*view, 1), c.with_empty) << c.l2;
    // Only rows 0 and 1 exist, so row 2 throws; the inner catch checks the message and rethrows so
    // EXPECT_THROW still sees the type.
    EXPECT_THROW(
        {
          try {
            holder.logit(*view, 2);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "get view out of bounds");
            throw;
          }
        },
        std::runtime_error);
  }
}

// Replacing the middle row with a longer, shorter, equal or empty row must leave rows 0 and 2
// intact; total counts entries over all rows, e.g. 1 + 4 + 3 = 8 for the longer case.
TEST(SparseDataset, UpdateKeepsOtherRows) {
  struct Case {
    std::vector<uint32_t> cols;
    std::vector<float> vals;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}},  // longer
      {{7}, {7}},                    // shorter
      {{5, 6}, {5, 6}},              // equal
      {{}, {}},                      // emptied
  };
  for (const auto& c : cases) {
    SparseDataset ds;
    ASSERT_EQ(ds.append({0}, {0.5f}), 0);
    ASSERT_EQ(ds.append({8, 9}, {8.0f, 9.0f}), 0);
    ASSERT_EQ(ds.append({10, 11, 12}, {10.0f, 11.0f, 12.0f}), 0);
    ASSERT_EQ(ds.update(1, c.cols, c.vals), 0);
    EXPECT_EQ(ds.get_row(0)->indices, std::vector<uint32_t>{0});
    EXPECT_EQ(ds.get_row(1)->indices, c.cols);
    EXPECT_EQ(ds.get_row(1)->values, c.vals);
    EXPECT_EQ(ds.get_row(2)->indices, (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(ds.get_row(2)->values, (std::vector<float>{10.0f, 11.0f, 12.0f}));
    EXPECT_EQ(ds.total(), 1 + c.cols.size() + 3);
  }
}

// A mismatched append returns -1 and adds no row; a mismatched update returns -1 and logs, but an
// out-of-range row makes update and get_row throw without a log line. Dropping from rows of 2 and
// 1 entries leaves one row and total 2; dropping from an empty dataset does nothing.
TEST(SparseDataset, ErrorsAndDropLast) {
  SparseDataset ds;
  LogCapture log;
  EXPECT_EQ(ds.append({1, 2}, {1.0f}), -1);
  ASSERT_EQ(ds.append({1, 2}, {1.0f, 2.0f}), 0);
  EXPECT_EQ(ds.update(0, {1}, {}), -1);
  EXPECT_THROW(ds.update(1, {}, {}), std::runtime_error);
  EXPECT_THROW(ds.get_row(1), std::runtime_error);
  EXPECT_THAT(log.lines(), ElementsAre("error SparseDataset::append fail, values.size(): 1 != indices.size(): 2",
                                       "error SparseDataset::update fail, size mismatch"));
  ASSERT_EQ(ds.append({3}, {3.0f}), 0);
  ds.drop_last_row();
  EXPECT_EQ(ds.num_rows(), 1u);
  EXPECT_EQ(ds.total(), 2u);
  ds.drop_last_row();
  ds.drop_last_row();  // nothing left: no effect
  EXPECT_EQ(ds.num_rows(), 0u);
  EXPECT_EQ(ds.total(), 0u);
}

// Copy the value's in-memory bytes, so the expected files match the written layout on a
// little-endian host.
std::string u32le(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64le(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string f32le(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Layout traced from the expected bytes: three u64 header words (row count 3, term count 3, and a
// third word, here 3 / 3 + 1 = 2), the term hashes in first-appearance order, then per row a u32
// row number, a u32 entry count, that many u32 columns and that many f32 values. Row 1 is just its
// number and a zero count.
TEST(SparseRowIndex, SaveWritesTheLayoutAndLoadRestoresIt) {
  ScratchDir dir;
  SparseDataHolder holder(8, false);
  std::vector<std::string> t1{"x", "y"}, t2{"z"};
  std::vector<float> v1{1.5f, -2.0f}, v2{4.0f};
  FloatValSparseDatapointLowLevel r1{&v1, &t1}, r2{&v2, &t2};
  std::shared_ptr<SparseDatapoint> p;
  ASSERT_EQ(holder.make_sparse_point_by_low_level(&r1, p), 0);
  ASSERT_EQ(holder.row_index().append(*p), 0);
  ASSERT_EQ(holder.row_index().append(SparseDatapoint{}), 0);
  ASSERT_EQ(holder.make_sparse_point_by_low_level(&r2, p), 0);
  ASSERT_EQ(holder.row_index().append(*p), 0);
  ASSERT_EQ(holder.row_index().save_data(dir.str()), 0);

  const std::string want = u64le(3) + u64le(3) + u64le(3 / 3 + 1) + u64le(sparse_term_hash("x")) +
                           u64le(sparse_term_hash("y")) + u64le(sparse_term_hash("z")) + u32le(0) + u32le(2) +
                           u32le(0) + u32le(1) + f32le(1.5f) + f32le(-2.0f) + u32le(1) + u32le(0) + u32le(2) +
                           u32le(1) + u32le(2) + f32le(4.0f);
  EXPECT_EQ(read_file(dir.file(bin_filename)), want);

  // The holder's constructor argument and the load_data argument are both 2, yet capacity_hint
  // reads 3 after loading three rows.
  SparseDataHolder fresh(2, false);
  ASSERT_EQ(fresh.row_index().load_data(dir.str(), 2), 0);
  EXPECT_EQ(fresh.row_index().term_list(), holder.row_index().term_list());
  ASSERT_EQ(fresh.row_index().dataset().num_rows(), 3u);
  for (uint64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(fresh.row_index().dataset().get_row(r)->indices, holder.row_index().dataset().get_row(r)->indices);
    EXPECT_EQ(fresh.row_index().dataset().get_row(r)->values, holder.row_index().dataset().get_row(r)->values);
  }
  EXPECT_EQ(fresh.row_index().capacity_hint(), 3u);
}

// Saving before init_empty_data returns -1; an initialised empty index writes only the header 0,
// 0, 50; a target directory that does not exist returns -3 and logs the full file path.
TEST(SparseRowIndex, SaveOfAnEmptyIndex) {
  ScratchDir dir;
  SparseRowIndex index;
  LogCapture log;
  EXPECT_EQ(index.save_data(dir.str()), -1);
  index.init_empty_data(1);
  ASSERT_EQ(index.save_data(dir.str()), 0);
  EXPECT_EQ(read_file(dir.file(bin_filename)), u64le(0) + u64le(0) + u64le(50));
  EXPECT_EQ(index.save_data(dir.file("missing/sub")), -3);
  EXPECT_THAT(log.lines(),
              ElementsAre("error SparseRowIndex save data before finish build terms",
                          "error SparseRowIndex save failed, file system error: " + dir.file("missing/sub") + "/" +
                              bin_filename));
}

// header3 declares three rows and two terms, hashes 11 and 22, and row0 is a valid first row with
// one entry at column 1. Duplicates, a wrong row number and truncation return -4; an entry count
// above the term count or columns that are out of range or descending return -5. rows_kept shows
// rows read before the failure stay loaded.
TEST(SparseRowIndex, LoadRefusesBadFiles) {
  const std::string header3 = u64le(3) + u64le(2) + u64le(2) + u64le(11) + u64le(22);
  const std::string row0 = u32le(0) + u32le(1) + u32le(1) + f32le(1.0f);
  struct Case {
    std::string name;
    std::string bytes;
    int code;
    std::string line;
    uint64_t rows_kept;
  };
  const Case cases[] = {
      {"duplicate term", u64le(0) + u64le(2) + u64le(50) + u64le(7) + u64le(7), -4,
       "error SparseRowIndex load data failed: term duplicate", 0},
      {"second row numbered 5", header3 + row0 + u32le(5) + u32le(0), -4,
       "error SparseRowIndex load data failed: illegal bytes 5!=1", 1},
      {"more entries than terms", header3 + row0 + u32le(1) + u32le(3), -5,
       "error SparseRowIndex load data failed,there are point with entries=3 but cols=2", 1},
      {"ends inside a row", header3 + row0 + u32le(1) + u32le(2) + u32le(0), -4,
       "error SparseRowIndex load data failed: file ends early", 1},
      {"ends inside the term list", u64le(0) + u64le(5) + u64le(50) + u64le(1), -4,
       "error SparseRowIndex load data failed: file ends early", 0},
      {"header cut", u64le(1), -4, "error SparseRowIndex load data failed: file ends early", 0},
      {"column beyond cols", header3 + u32le(0) + u32le(1) + u32le(2) + f32le(1.0f), -5,
       "error SparseRowIndex load data failed: columns not ascending or not below cols", 0},
      {"columns not ascending", header3 + u32le(0) + u32le(2) + u32le(1) + u32le(0) + f32le(1.0f) + f32le(1.0f), -5,
       "error SparseRowIndex load data failed: columns not ascending or not below cols", 0},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.file(bin_filename), c.bytes);
    SparseRowIndex index;
    LogCapture log;
    EXPECT_EQ(index.load_data(dir.str(), 1), c.code) << c.name;
    EXPECT_THAT(log.lines(), ElementsAre(c.line)) << c.name;
    EXPECT_EQ(index.dataset().num_rows(), c.rows_kept) << c.name;
  }
}

// A directory lacking the data file and a path that does not exist both return -1 with the same
// message form.
TEST(SparseRowIndex, LoadOfAMissingFile) {
  ScratchDir dir;
  SparseRowIndex index;
  LogCapture log;
  EXPECT_EQ(index.load_data(dir.str(), 1), -1);
  EXPECT_EQ(index.load_data(dir.file("nowhere"), 1), -1);
  EXPECT_THAT(log.lines(), ElementsAre("error SparseRowIndex load_data data dir path " + dir.str() + " not exists",
                                       "error SparseRowIndex load_data data dir path " + dir.file("nowhere") +
                                           " not exists"));
}

}  // namespace
}  // namespace vectordb
