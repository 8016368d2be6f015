// The reader and the writers against serde_json's answers for the same
// inputs (tests/contract/data/json_oracle.tsv, printed by tools/oracle/json).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <map>

#include "contract/context.h"
#include "contract/episode.h"
#include "contract/evidence.h"
#include "contract/json.h"
#include "contract/ledger.h"
#include "contract/memory.h"
#include "contract/partition.h"
#include "contract/receipts.h"
#include "contract/resources.h"
#include "contract/search.h"
#include "contract/skills.h"
#include "json_sample.h"

namespace halvex::contract {
namespace {

using testing::Sample;

// Splits at every tab with no quoting and keeps empty fields, so a line with n tabs always yields
// n+1 fields. A tab inside a field can only arrive through the \xHH escape.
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
    // The doubled backslash is checked first, so a backslash escaped this way is never taken as
    // the start of a \xHH escape.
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

// One fixture line holds the type name and the input. Then comes the stored-form outcome, either
// "ok" or "err " followed by the message, and the HTTP outcome, which is ok, data or syntax. For
// accepted input it ends with the expected compact, value-form and pretty texts.
struct Row {
  std::string type, input, stored, http, compact, value, pretty;
};

std::vector<Row> load_rows() {
  // The path is anchored at HALVEX_SOURCE_DIR so the test does not depend on the working
  // directory. Binary mode stops any newline translation of the fixture's bytes.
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
    // Rows for rejected input may end after the HTTP column. The three output texts are read only
    // when present and otherwise stay empty, and the error path never reads them.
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
  // The trace names the type and at most 200 bytes of input, so very long inputs do not flood the
  // failure report.
  SCOPED_TRACE(row.type + " " + row.input.substr(0, 200));
  // In the stored form, success must reproduce all three written forms byte for byte. Failure must
  // give the same message text, position included.
  auto stored = from_json_text<T>(row.input);
  if (row.stored == "ok") {
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    EXPECT_EQ(to_json_compact(*stored), row.compact);
    // to_value builds the Value form first, whose object keys come out sorted. This text can
    // therefore differ from the compact one in key order.
    EXPECT_EQ(to_json_compact(to_value(*stored)), row.value);
    EXPECT_EQ(to_json_pretty(*stored), row.pretty);
  } else {
    ASSERT_FALSE(stored.ok()) << to_json_compact(*stored);
    EXPECT_EQ("err " + stored.error().text(), row.stored);
  }
  // The HTTP path reads with trailing bytes ignored and reduces any failure to one of two
  // categories. Only the fixed category text is compared, never a position.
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

// Maps each fixture type name to its check instantiation. A row naming a type missing from the map
// is reported as a failure rather than skipped. A missing or empty fixture yields no rows and
// fails the ASSERT before the loop.
TEST(JsonOracle, EveryCaseMatchesSerdeJson) {
  const std::map<std::string, void (*)(const Row&)> readers = {
      {"Value", check<Value>},
      {"Sample", check<Sample>},
      {"PartitionKey", check<PartitionKey>},
      {"RequestMeta", check<RequestMeta>},
      {"EvidenceRef", check<EvidenceRef>},
      {"MemoryRecord", check<MemoryRecord>},
      {"MemoryProposal", check<MemoryProposal>},
      {"MemoryGetRequest", check<MemoryGetRequest>},
      {"ApplyMemory", check<ApplyMemory>},
      {"MemoryTransition", check<MemoryTransition>},
      {"TaskEpisode", check<TaskEpisode>},
      {"EpisodeCommand", check<EpisodeCommand>},
      {"RecallLedgerEntry", check<RecallLedgerEntry>},
      {"RecallLedger", check<RecallLedger>},
      {"OutcomeReceipt", check<OutcomeReceipt>},
      {"OutcomeCommand", check<OutcomeCommand>},
      {"UseReceipt", check<UseReceipt>},
      {"UseCommand", check<UseCommand>},
      {"SkillCandidate", check<SkillCandidate>},
      {"SkillCandidateProposal", check<SkillCandidateProposal>},
      {"SkillDecisionCommand", check<SkillDecisionCommand>},
      {"SkillProjection", check<SkillProjection>},
      {"SkillProjectionCommand", check<SkillProjectionCommand>},
      {"EvalCase", check<EvalCase>},
      {"EvalReport", check<EvalReport>},
      {"EvalCommand", check<EvalCommand>},
      {"ResourceSource", check<ResourceSource>},
      {"ResourceSpec", check<ResourceSpec>},
      {"ResourceCommand", check<ResourceCommand>},
      {"ResourceQuery", check<ResourceQuery>},
      {"ResourceSyncCommand", check<ResourceSyncCommand>},
      {"ResourceRevision", check<ResourceRevision>},
      {"FileProblem", check<FileProblem>},
      {"ResourceStatus", check<ResourceStatus>},
      {"SearchRequest", check<SearchRequest>},
      {"ScoreBreakdown", check<ScoreBreakdown>},
      {"EvidenceRelation", check<EvidenceRelation>},
      {"ContextBudget", check<ContextBudget>},
      {"ContextRequest", check<ContextRequest>},
  };
  auto rows = load_rows();
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    auto it = readers.find(row.type);
    if (it == readers.end()) {
      ADD_FAILURE() << "unknown type " << row.type;
      continue;
    }
    it->second(row);
  }
}

}  // namespace
}  // namespace halvex::contract
