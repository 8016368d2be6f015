// Reads the reference files written by tools/oracle/glob: tab-separated
// fields, '#' lines are comments.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ghcore::testing {

inline std::vector<std::vector<std::string>> read_oracle_fixture(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  // HALVEX_SOURCE_DIR must be defined by the build, so fixtures are read from the source tree, not
  // the working directory.
  const std::string path = std::string(HALVEX_SOURCE_DIR) + "/tests/ghcore/fixtures/" + name;
  std::ifstream in(path);
  // EXPECT, not ASSERT: a missing file is recorded as a failure, the read loop sees nothing and an
  // empty table is returned.
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      // When no tab is left, tab is npos, tab - start wraps, and substr takes the rest of the
      // line; "a\tb\t" gives "a", "b", "".
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  // An empty table is also a test failure, which catches a file holding only comments.
  EXPECT_FALSE(rows.empty()) << path;
  return rows;
}

}  // namespace ghcore::testing
