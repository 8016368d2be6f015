// The reader and the writers against serde_json's answers for the same
// inputs (tests/contract/data/json_oracle.tsv, printed by tools/oracle/json).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/evidence.h"
#include "contract/json.h"
#include "contract/partition.h"
#include "json_sample.h"

namespace halvex::contract {
namespace {

using testing::Sample;

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The fixture's escapes: "\\" and "\xHH".
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Row {
  std::string type, input, stored, http, compact, value, pretty;
};

std::vector<Row> load_rows() {
  std::ifstream in(std::string(HALVEX_SOURCE_DIR) + "/tests/contract/data/json_oracle.tsv",
                   std::ios::binary);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    auto f = split_tabs(line);
    Row r;
    r.type = f.at(0);
    r.input = unescape(f.at(1));
    r.stored = f.at(2);
    r.http = f.at(3);
    if (f.size() >= 7) {
      r.compact = unescape(f[4]);
      r.value = unescape(f[5]);
      r.pretty = unescape(f[6]);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

template <class T>
void check(const Row& row) {
  SCOPED_TRACE(row.type + " " + row.input.substr(0, 200));
  auto stored = from_json_text<T>(row.input);
  if (row.stored == "ok") {
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    EXPECT_EQ(to_json_compact(*stored), row.compact);
    EXPECT_EQ(to_json_compact(to_value(*stored)), row.value);
    EXPECT_EQ(to_json_pretty(*stored), row.pretty);
  } else {
    ASSERT_FALSE(stored.ok()) << to_json_compact(*stored);
    EXPECT_EQ("err " + stored.error().text(), row.stored);
  }
  auto http = from_http_body<T>(row.input, Trailing::Ignore);
  std::string got = http.ok() ? "ok"
                    : http.error().category == JsonCategory::Data ? "data"
                                                                   : "syntax";
  EXPECT_EQ(got, row.http);
  if (!http.ok()) {
    EXPECT_EQ(http.error().http_text(),
              row.http == "data" ? kHttpDataFailure : kHttpSyntaxFailure);
  }
}

TEST(JsonOracle, EveryCaseMatchesSerdeJson) {
  auto rows = load_rows();
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    if (row.type == "Value") {
      check<Value>(row);
    } else if (row.type == "PartitionKey") {
      check<PartitionKey>(row);
    } else if (row.type == "RequestMeta") {
      check<RequestMeta>(row);
    } else if (row.type == "EvidenceRef") {
      check<EvidenceRef>(row);
    } else if (row.type == "Sample") {
      check<Sample>(row);
    } else {
      ADD_FAILURE() << "unknown type " << row.type;
    }
  }
}

}  // namespace
}  // namespace halvex::contract
