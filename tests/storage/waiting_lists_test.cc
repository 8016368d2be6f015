#include "storage/lexical/waiting_lists.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/lexical/posting_codec.h"

namespace halvex::lexical_store {
namespace {

// The postings of every token, decoded, as (row, count) pairs.
using Plain = std::map<std::string, std::vector<std::pair<int64_t, uint32_t>>>;

Plain decoded(const WaitingLists& w) {
  Plain out;
  for (const auto& [term, waiting] : w) {
    auto& list = out[term];
    EXPECT_TRUE(decode_list(waiting.list, waiting.first, [&](int64_t row, uint32_t n) { list.emplace_back(row, n); }));
    EXPECT_EQ(waiting.last, list.back().first) << term;
  }
  return out;
}

// Thousands of tokens over many rows, with hashes that collide on purpose
// (a few distinct values), against a plain map: the table grows many times
// and every probe sequence is long.
TEST(WaitingListsTest, FollowAPlainMapThroughGrowthAndCollisions) {
  for (const bool colliding : {false, true}) {
    SCOPED_TRACE(colliding ? "colliding hashes" : "real hashes");
    WaitingLists w;
    Plain expected;
    std::vector<std::string> order;  // tokens in the order they came
    for (int64_t row = 1; row <= 400; ++row) {
      for (int k = 0; k < 25; ++k) {
        const std::string term = "t" + std::to_string((row * 37 + k * k * 11) % 3000);
        if (!expected.contains(term)) order.push_back(term);
        auto& list = expected[term];
        if (!list.empty() && list.back().first == row) continue;  // one posting per row
        const auto count = static_cast<uint32_t>(1 + (row + k) % 5);
        list.emplace_back(row, count);
        const uint64_t hash = colliding ? term_hash(term) % 7 : term_hash(term);
        w.prefetch(hash, 0);
        w.add(term, hash, row, count);
      }
    }
    EXPECT_EQ(decoded(w), expected);
    ASSERT_EQ(w.size(), order.size());
    size_t at = 0;
    for (const auto& entry : w) EXPECT_EQ(entry.first, order[at++]);
    // find() hashes by term_hash(): only the real hashes find their tokens.
    if (!colliding) {
      for (const std::string& term : order) {
        auto it = w.find(term);
        ASSERT_NE(it, w.end()) << term;
        EXPECT_EQ(it->first, term);
      }
      EXPECT_EQ(w.find("absent"), w.end());
    }
    EXPECT_GT(w.bytes(), 0u);
    w.clear();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.bytes(), 0u);
    EXPECT_EQ(w.find("t1"), w.end());
  }
}

}  // namespace
}  // namespace halvex::lexical_store
