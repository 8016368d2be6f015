// Conversions of small documents written by LibreOffice from the sources in
// fixtures/office/source (see make.sh there): each must hold its source text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "convert/office.h"

namespace {

// Reads the whole fixture as bytes from the source tree given by HALVEX_SOURCE_DIR; a file that
// cannot be opened yields an empty string, which the test turns into a failure.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HALVEX_SOURCE_DIR "/tests/convert/fixtures/office/") + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each file name picks the converter by its extension, and the expected text pins exact output,
// quirks included: the ODT cells also show up as paragraphs before the table is repeated at the
// end, the XLSX sheet has no separator row while the ODS one does, the EPUB text has no heading
// marks, and the RTF keeps its font and style table text.
TEST(OfficeFixtures, LibreOfficeDocumentsHoldTheirSourceText) {
  struct {
    std::string file, expected;
  } cases[] = {
      {"plan.docx",
       "# Quarterly plan\n"
       "Ship the converter by Friday.\n"
       "\n"
       "## Risks\n"
       "Costs & risks stay below 5%; caf\xC3\xA9 budget is fixed.\n"
       "\n"
       "| Item | Owner |\n"
       "|---|---|\n"
       "| Docs | Ana |\n"
       "Closing note.\n"},
      {"plan.odt",
       "# Quarterly plan\n"
       "Ship the converter by Friday.\n"
       "\n"
       "## Risks\n"
       "Costs & risks stay below 5%; caf\xC3\xA9 budget is fixed.\n"
       "\n"
       "Item\n\nOwner\n\nDocs\n\nAna\n\n"
       "Closing note.\n"
       "\n"
       "\n"
       "| Item | Owner |\n"
       "|---|---|\n"
       "| Docs | Ana |\n"},
      // The font and style tables are ordinary groups, so their names stay;
      // the é is written as \u233 followed by a hexadecimal fallback, whose
      // digits stay too.
      {"plan.rtf",
       "Times New Roman;Symbol;Arial;DejaVu Serif;DejaVu Sans;DejaVu Sans;\n"
       ";;;;;;;;;;;;;;;;;\n"
       "Normal;\nHeading 1;\nHeading 2;\nHeading;\nText Body;\nList;\nCaption;\nIndex;\nTable Contents;\n"
       "\n\n\n\n\n"
       "Quarterly plan\n"
       "\n"
       "Ship the converter by Friday.\n"
       "\n"
       "Risks\n"
       "\n"
       "Costs & risks stay below 5%; caf\xC3\xA9" "e9 budget is fixed.\n"
       "\n"
       "Item\nOwner\nDocs\nAna\nClosing note.\n"},
      {"plan.epub",
       "Quarterly plan\n\nShip the converter by Friday.\n\nRisks\n\n"
       "Costs & risks stay below 5%; caf\xC3\xA9 budget is fixed.\n\n"
       "Item\n\nOwner\n\nDocs\n\nAna\n\nClosing note.\n"},
      {"deck.pptx", "# Slide 1: Roadmap\n\n- Parse documents\n- Index the text\n\n# Slide 2: Thanks\n\n\n"},
      {"deck.odp", "# Slide 1\n\n# Roadmap\n\n- Parse documents\n- Index the text\n\n# Slide 2\n\n# Thanks\n"},
      {"sales.xlsx",
       "# Sheet 1\n\n| Region | Units | Note |\n| North | 42 | steady |\n| South | 7 | needs a\\|b review |\n\n"},
      {"sales.ods",
       "# Sheet 1\n\n| Region | Units | Note |\n|---|---|---|\n| North | 42 | steady |\n"
       "| South | 7 | needs a\\|b review |\n\n"},
      {"source/sales.csv",
       "| Region | Units | Note |\n|---|---|---|\n| North | 42 | steady |\n| South | 7 | needs a\\|b review |\n"},
  };
  // ASSERT stops at the first missing or failing fixture so later cases do not compare against an
  // error, while EXPECT_EQ reports a wrong text and moves on.
  for (const auto& c : cases) {
    std::string bytes = fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto r = halvex::office::to_markdown(c.file, bytes);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.file;
  }
}

}  // namespace
