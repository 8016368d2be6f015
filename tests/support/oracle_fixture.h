// Reads the reference files written by the oracle programs under tools/oracle:
// tab-separated fields, '#' lines are comments, byte strings in hex with "-"
// for empty.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace halvex::testing {

// The rows of tests/{dir}/fixtures/{name}.
inline std::vector<std::vector<std::string>> read_oracle_fixture(const std::string& dir, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  const std::string path = std::string(HALVEX_SOURCE_DIR) + "/tests/" + dir + "/fixtures/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  EXPECT_FALSE(rows.empty()) << path;
  return rows;
}

inline std::string unhex(const std::string& h) {
  std::string out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace halvex::testing
