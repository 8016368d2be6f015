/*
 * Exercises office::to_markdown and its scanning helpers on documents built in memory. Small
 * builders wrap XML fragments in minimal zip or OpenDocument packages through the office_zip
 * support helpers, and check or check_errors run tables of Case records through the converter,
 * comparing the whole markdown or the exact error text. The expected strings pin current output
 * byte for byte, including blank lines, escaped pipes and dropped content, so any change to
 * spacing or ordering in the converter shows up in these tables.
 */
#include "convert/office.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/office_zip.h"

namespace {

using namespace halvex;
using office_test::assemble;
using office_test::Entries;
using office_test::make_zip;
using office_test::raw_entry;
using office_test::RawEntry;

// ---- document builders -----------------------------------------------------------

std::string docx(const std::string& body) {
  // Writes only a content-types member and word/document.xml with body placed inside w:body; cases
  // that need a malformed package call make_zip directly.
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml",
                    "<?xml version=\"1.0\"?><w:document><w:body>" + body + "</w:body></w:document>"}});
}
// One paragraph holding one run with one text element.
std::string p(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// The rsidR attribute and pPr make the opening tag differ from a bare <w:p>, so these cases also
// test paragraph matching with attributes.
std::string styled(const std::string& style, const std::string& text) {
  return "<w:p w:rsidR=\"00A1\"><w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr><w:r><w:t>" + text +
         "</w:t></w:r></w:p>";
}
// Each cell carries an empty tcPr before its paragraph, as real cells do.
std::string tc(const std::string& text) { return "<w:tc><w:tcPr/><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:tc>"; }

std::string sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }
// Each text gets its own shape, and the rPr attribute sits between the run and its text.
std::string slide(const std::vector<std::string>& texts) {
  std::string out = "<p:sld><p:cSld><p:spTree>";
  for (const auto& t : texts) out += "<p:sp><p:txBody><a:p><a:r><a:rPr lang=\"en\"/><a:t>" + t + "</a:t></a:r></a:p></p:txBody></p:sp>";
  return out + "</p:spTree></p:cSld></p:sld>";
}

// Puts mimetype ahead of content.xml and wraps body in office:body; only the file name given to
// to_markdown selects the converter, since the no pages cases pass a mimetype of x.
std::string odf(const std::string& mime, const std::string& body) {
  return make_zip({{"mimetype", mime},
                   {"content.xml", "<?xml version=\"1.0\"?><office:document-content><office:body>" + body +
                                       "</office:body></office:document-content>"}},
                  true);
}
std::string odt(const std::string& text) {
  return odf("application/vnd.oasis.opendocument.text", "<office:text>" + text + "</office:text>");
}

// what labels failures, name drives dispatch by extension, and expected holds either markdown or
// an error text.
struct Case {
  std::string what;
  std::string name;
  std::string bytes;
  std::string expected;
};

// ASSERT_TRUE ends the whole test at the first failed conversion and prints its error, so later
// cases in the table do not run.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = office::to_markdown(c.name, c.bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.what;
  }
}

// The mirror of check: an unexpected success prints the produced text, and the error must match
// exactly.
void check_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = office::to_markdown(c.name, c.bytes);
    ASSERT_FALSE(r.ok()) << c.what << ": " << r.value();
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
}

// ---- dispatch -----------------------------------------------------------------------

TEST(Office, ExtensionTests) {
  // Matching is case-sensitive and uses only the last extension; a bare csv counts as office, and
  // doc, ppt, xls and xlsb count only as legacy.
  struct {
    std::string name;
    bool office, legacy;
  } cases[] = {
      {"a.docx", true, false}, {"a.pptx", true, false}, {"a.xlsx", true, false}, {"a.epub", true, false},
      {"a.odt", true, false},  {"a.odp", true, false},  {"a.ods", true, false},  {"a.rtf", true, false},
      {"a.csv", true, false},  {"csv", true, false},    {"a.doc", false, true},  {"a.ppt", false, true},
      {"a.xls", false, true},  {"a.xlsb", false, true}, {"a.DOCX", false, false}, {"a.txt", false, false},
      {"a.docx.bak", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(office::is_office(c.name), c.office) << c.name;
    EXPECT_EQ(office::is_legacy(c.name), c.legacy) << c.name;
  }
}

TEST(Office, DispatchFailures) {
  // No word/document.xml member, so a docx conversion fails on the missing entry.
  std::string no_document = make_zip({{"word/other.xml", "<w:p/>"}});
  // The lone 0xFF byte makes the member invalid UTF-8; the error comes from decoding, not from XML
  // parsing.
  std::string bad_utf8 = make_zip({{"word/document.xml", "<w:p><w:t>\xFF</w:t></w:p>"}});
  std::string zip = docx(p("x"));
  // The error names the last extension, or the whole name when there is no dot; legacy extensions
  // are rejected here too, and cutting 10 bytes off a valid zip gives the same not-a-zip text as
  // plain text does.
  check_errors({
      {"extension case", "plan.DOCX", zip, "not a Tier A office extension: DOCX"},
      {"last extension only", "data.tar.gz", zip, "not a Tier A office extension: gz"},
      {"no dot", "README", zip, "not a Tier A office extension: README"},
      {"legacy extension", "old.doc", zip, "not a Tier A office extension: doc"},
      {"not a zip", "a.docx", "plain text", "zip: invalid Zip archive: Not a zip archive"},
      {"empty file", "a.xlsx", "", "zip: invalid Zip archive: Not a zip archive"},
      {"truncated", "a.pptx", zip.substr(0, zip.size() - 10), "zip: invalid Zip archive: Not a zip archive"},
      {"odt not a zip", "a.odt", "x", "zip: invalid Zip archive: Not a zip archive"},
      {"odp not a zip", "a.odp", "x", "zip: invalid Zip archive: Not a zip archive"},
      {"ods not a zip", "a.ods", "x", "zip: invalid Zip archive: Not a zip archive"},
      {"epub not a zip", "a.epub", "x", "zip: invalid Zip archive: Not a zip archive"},
      {"document missing", "a.docx", no_document,
       "zip entry word/document.xml: specified file not found in archive"},
      {"content missing", "a.odt", no_document, "zip entry content.xml: specified file not found in archive"},
      {"content missing (ods)", "a.ods", no_document, "zip entry content.xml: specified file not found in archive"},
      {"entry not UTF-8", "a.docx", bad_utf8, "stream did not contain valid UTF-8"},
  });
}

TEST(Office, HostileArchivesFailWithAnErrorText) {
  const uint64_t gigabyte = 1ull << 30;
  // Entries built by zero_bomb are assembled raw, so their declared sizes and checksums can be set
  // by hand.
  RawEntry bomb = office_test::zero_bomb("word/document.xml", gigabyte, static_cast<uint32_t>(gigabyte));
  // Same data as the bomb but a declared size of 4096, so the rejection comes from the size
  // mismatch, not the cap.
  RawEntry lying = bomb;
  lying.size = 4096;
  RawEntry slide_bomb = bomb;
  slide_bomb.name = "ppt/slides/slide1.xml";
  RawEntry shared_bomb = bomb;
  shared_bomb.name = "xl/sharedStrings.xml";
  RawEntry bad_crc = raw_entry("word/document.xml", p("x"));
  // Flipping one checksum bit gives the bare CRC message with no entry name.
  bad_crc.crc ^= 1;
  // The cap is enforced on the document, slide and shared-strings read paths; the shared-strings
  // bomb ships with a worksheet so conversion reaches that read, and this size failure is fatal
  // while a checksum failure there is not.
  check_errors({
      {"bomb", "a.docx", assemble({bomb}), "zip entry word/document.xml: inflates beyond 67108864 bytes"},
      {"lying size", "a.docx", assemble({lying}),
       "zip entry word/document.xml: inflated size differs from the declared size"},
      {"bomb slide", "a.pptx", assemble({slide_bomb}),
       "zip entry ppt/slides/slide1.xml: inflates beyond 67108864 bytes"},
      {"bomb shared strings", "a.xlsx", assemble({shared_bomb, raw_entry("xl/worksheets/sheet1.xml", sheet(""))}),
       "zip entry xl/sharedStrings.xml: inflates beyond 67108864 bytes"},
      {"checksum", "a.docx", assemble({bad_crc}), "CRC error"},
  });
}

// ---- word-processing documents ---------------------------------------------------------

TEST(Office, Docx) {
  // Rows of three, three and one cells: the first row sets the header width, but shorter rows are
  // not padded, so the last row prints as | 2 |.
  std::string table = "<w:tbl><w:tblPr/><w:tr>" + tc("x") + tc("y") + tc("z") + "</w:tr><w:tr><w:trPr/>" + tc("1") +
                      tc("x|y") + "<w:tc><w:p/></w:tc></w:tr><w:tr>" + tc("2") + "</w:tr></w:tbl>";
  // Heading1 to Heading6 give one to six hashes, Heading10 gives one, and Heading7, Heading0,
  // plain Heading and Title stay plain paragraphs. A heading is followed by a single newline, a
  // paragraph by a blank line. Entities decode once except that doubled quote entities become
  // quotes and numeric ones stay; tab elements add nothing, and a paragraph with no close ends at
  // the next self-closing tag.
  check({
      {"empty body", "a.docx", docx(""), "\n"},
      {"runs of spaces only", "a.docx", docx(p("  ") + p("")), "\n"},
      {"heading, then the next block on the next line", "a.docx", docx(styled("Heading2", "Plan") + p("Body")),
       "## Plan\nBody\n"},
      {"heading levels", "a.docx",
       docx(styled("Heading1", "A") + styled("Heading6", "B") + styled("Heading7", "C") + styled("Heading0", "D") +
            styled("Heading", "E") + styled("Heading10", "F") + styled("Title", "G") + p("H")),
       "# A\n###### B\nC\n\nD\n\nE\n\n# F\nG\n\nH\n"},
      {"plain and attributed paragraphs in order", "a.docx",
       docx("<w:p w:rsidR=\"1\"><w:r><w:t>one</w:t></w:r></w:p>" + p("two") +
            "<w:p w:rsidR=\"2\"><w:pPr/><w:proofErr w:type=\"spellStart\"/><w:r><w:t>three</w:t></w:r></w:p>"),
       "one\n\ntwo\n\nthree\n"},
      {"runs joined, tab matched as a text element", "a.docx",
       docx("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r><w:r><w:t xml:space=\"preserve\"> c </w:t></w:r></w:p>"),
       "ab c\n"},
      {"entities decoded once, except quotes", "a.docx", docx(p("a &amp;lt; b &amp;quot;q&amp;quot; &#39;")),
       "a &lt; b \"q\" &#39;\n"},
      {"table between paragraphs", "a.docx", docx(p("Before") + table + p("After")),
       "Before\n\n| x | y | z |\n|---|---|---|\n| 1 | x\\|y |  |\n| 2 |\nAfter\n"},
      {"table whose first row has no cell", "a.docx",
       docx("<w:tbl><w:tr></w:tr><w:tr>" + tc("a") + "</w:tr></w:tbl>"), "| a |\n"},
      {"table, then a heading", "a.docx", docx("<w:tbl><w:tr>" + tc("a") + "</w:tr></w:tbl>" + styled("Heading1", "H")),
       "| a |\n|---|\n# H\n"},
      {"self-closing paragraph runs on to the next close", "a.docx",
       docx("<w:p w:rsidR=\"1\"/>" + styled("Heading1", "T") + p("U")), "# T\nU\n"},
      {"no close at all ends at the next />", "a.docx",
       docx("<w:p><w:r><w:t>a</w:t></w:r><w:br/><w:t>lost</w:t>"), "a\n"},
      {"bare name", "docx", docx(p("named docx")), "named docx\n"},
  });
  // An unclosed table or paragraph fails the whole conversion with an error naming the element.
  check_errors({
      {"table left open", "a.docx", docx(p("x") + "<w:tbl><w:tr>" + tc("a")), "tbl 未闭合"},
      {"paragraph left open", "a.docx", make_zip({{"word/document.xml", "<w:body><w:p><w:r><w:t>x"}}), "p 未闭合"},
  });
}

TEST(Office, TableToMd) {
  // Empty cells print as two spaces between pipes, and a table with no rows gives an empty string.
  EXPECT_EQ(office::table_to_md("<w:tbl><w:tr>" + tc("a") + tc("") + "</w:tr><w:tr>" + tc("") + tc("") + "</w:tr></w:tbl>"),
            "| a |  |\n|---|---|\n|  |  |\n");
  EXPECT_EQ(office::table_to_md("<w:tbl></w:tbl>"), "");
}

// ---- spreadsheets ----------------------------------------------------------------------

TEST(Office, Xlsx) {
  // Four items: runs of one item join into Alice, and the phonetic rPh text is kept, so the fourth
  // item reads xX.
  std::string shared =
      "<sst count=\"4\"><si><t>name</t></si><si><r><t>Al</t></r><r><t>ice</t></r></si><si><t>a|b</t></si>"
      "<si><t>x</t><rPh><t>X</t></rPh></si></sst>";
  // Expected outcomes: index 7 has no item and prints empty, a boolean prints 1, +1 reads as index
  // 1 while a leading space gives an empty cell, inline strings give an empty cell, a formula cell
  // shows its value, empty cells are dropped, and rows 7 and 8 produce no output at all.
  std::string sheet1 = sheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>7</v></c><c r=\"B3\" t=\"b\"><v>1</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>3</v></c><c r=\"B4\" t=\"s\"><v>+1</v></c><c r=\"C4\" t=\"s\"><v> 1</v></c></row>"
      "<row r=\"5\"><c r=\"A5\" t=\"inlineStr\"><is><t>inline</t></is></c><c r=\"B5\"><f>A1</f><v>3.5</v></c></row>"
      "<row r=\"6\"><c r=\"A6\"/><c r=\"B6\"><v>merged</v></c></row>"
      "<row r=\"7\"><c r=\"A7\"><v> </v></c><c r=\"B7\"></c></row>"
      "<row><c r=\"A8\"><v>no attributes</v></c></row>");
  std::string zero = sheet("<row r=\"1\"><c r=\"A1\"><v>zero</v></c></row>");
  // Sheets come out by the number in their names, with sheet.xml as 0, then 1, 2 and 10; the rels
  // member is not a sheet, and an empty sheet still gets its heading.
  std::string book = make_zip({{"xl/workbook.xml", "<workbook/>"},
                               {"xl/worksheets/sheet10.xml", sheet("<row r=\"1\"><c r=\"A1\"><v>ten</v></c></row>")},
                               {"xl/worksheets/sheet2.xml", sheet("")},
                               {"xl/worksheets/_rels/sheet1.xml.rels", "<r/>"},
                               {"xl/worksheets/sheet1.xml", sheet1},
                               {"xl/worksheets/sheet.xml", zero},
                               {"xl/sharedStrings.xml", shared}});
  std::string expected =
      "# Sheet 0\n\n| zero |\n\n"
      "# Sheet 1\n\n| name | 42 |\n| Alice | a\\|b |\n|  | 1 |\n| xX | Alice |  |\n|  | 3.5 |\n| merged |\n\n"
      "# Sheet 2\n\n\n"
      "# Sheet 10\n\n| ten |\n\n";
  // A checksum failure on shared strings only leaves shared cells empty; the conversion still
  // succeeds.
  RawEntry corrupt_shared = raw_entry("xl/sharedStrings.xml", shared);
  corrupt_shared.crc ^= 1;
  std::string numbers = sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>5</v></c></row>");
  check({
      {"workbook", "a.xlsx", book, expected},
      {"no shared strings", "a.xlsx", make_zip({{"xl/worksheets/sheet1.xml", numbers}}), "# Sheet 1\n\n|  | 5 |\n\n"},
      {"unreadable shared strings", "a.xlsx", assemble({corrupt_shared, raw_entry("xl/worksheets/sheet1.xml", numbers)}),
       "# Sheet 1\n\n|  | 5 |\n\n"},
      {"no worksheets", "a.xlsx", make_zip({{"xl/workbook.xml", "<workbook/>"}}), ""},
  });
  // A bad second worksheet fails the whole conversion even though the first one converts.
  check_errors({
      {"worksheet not UTF-8", "a.xlsx",
       make_zip({{"xl/worksheets/sheet1.xml", sheet("")}, {"xl/worksheets/sheet2.xml", "\xC3("}}),
       "stream did not contain valid UTF-8"},
  });
}

// ---- presentations ----------------------------------------------------------------------

TEST(Office, Pptx) {
  // Slides come out by number, 3, 9 and 10; slide 2 has no text and prints nothing, layouts and
  // rels members are not slides, the first text becomes the title even when blank, and blank later
  // texts are dropped.
  std::string deck = make_zip({{"ppt/presentation.xml", "<p:presentation/>"},
                               {"ppt/slides/slide10.xml", slide({"Ten", "a", "  ", "b"})},
                               {"ppt/slides/slide9.xml", slide({"Nine"})},
                               {"ppt/slides/_rels/slide9.xml.rels", "<Relationships/>"},
                               {"ppt/slides/slide2.xml", slide({})},
                               {"ppt/slides/slide3.xml", slide({"  ", "x"})},
                               {"ppt/slideLayouts/slideLayout1.xml", slide({"layout"})}});
  // A slide with only a title ends with an extra blank line.
  check({
      {"three texts", "a.pptx", make_zip({{"ppt/slides/slide1.xml", slide({"Plan", "first", "second"})}}),
       "# Slide 1: Plan\n\n- first\n- second\n\n"},
      {"title only", "a.pptx", make_zip({{"ppt/slides/slide2.xml", slide({"End"})}}), "# Slide 2: End\n\n\n"},
      {"order, empty slides and blank texts", "a.pptx", deck,
       "# Slide 3:   \n\n- x\n\n# Slide 9: Nine\n\n\n# Slide 10: Ten\n\n- a\n- b\n\n"},
      {"no slides", "a.pptx", make_zip({{"ppt/presentation.xml", "<p/>"}}), ""},
  });
}

// ---- OpenDocument ------------------------------------------------------------------------

TEST(Office, Odt) {
  // Outline levels above 6 give six hashes, level 0 gives one and a missing level gives two. Cell
  // paragraphs also appear in the text flow, and tables are appended after everything else; a row
  // whose only cell is blank is dropped, and pipes are escaped only inside tables.
  check({
      {"paragraphs back to back", "a.odt", odt("<text:p text:style-name=\"P1\">one</text:p><text:p>two</text:p>"),
       "one\n\ntwo\n"},
      {"heading levels", "a.odt",
       odt("<text:h text:outline-level=\"3\">Three</text:h><text:h text:outline-level=\"9\">Nine</text:h>"
           "<text:h text:outline-level=\"0\">Zero</text:h><text:h>None</text:h><text:p>after</text:p>"),
       "### Three\n###### Nine\n# Zero\n## None\nafter\n"},
      {"table after the paragraphs", "a.odt",
       odt("<text:p>before</text:p><table:table table:name=\"T\"><table:table-column/><table:table-row>"
           "<table:table-cell><text:p>x</text:p></table:table-cell><table:table-cell><text:p>y</text:p>"
           "</table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>1|2</text:p>"
           "</table:table-cell><table:table-cell/></table:table-row><table:table-row><table:table-cell>"
           "<text:p> </text:p></table:table-cell></table:table-row></table:table><text:p>after</text:p>"),
       "before\n\nx\n\ny\n\n1|2\n\nafter\n\n\n| x | y |\n|---|---|\n| 1\\|2 |\n"},
      {"nested spans, blank and empty paragraphs", "a.odt",
       odt("<text:p>a <text:span>b</text:span> &amp; <text:page-number>3</text:page-number></text:p>"
           "<text:p>  </text:p><text:p/><text:p>next</text:p>"),
       "a b & 3\n\nnext\n"},
      {"empty document", "a.odt", odt(""), "\n"},
  });
}

TEST(Office, Odp) {
  // Page p2 has no text and prints nothing, so numbering follows page position and skips 2; the
  // first paragraph of a page becomes its heading and the rest, notes included, become bullets,
  // with blank paragraphs dropped.
  std::string body =
      "<office:presentation><draw:page draw:name=\"p1\"><draw:frame><draw:text-box><text:p>Agenda</text:p>"
      "<text:p>one</text:p><text:p>two</text:p></draw:text-box></draw:frame></draw:page>"
      "<draw:page draw:name=\"p2\"><draw:frame/></draw:page>"
      "<draw:page draw:name=\"p3\"><text:p>Third</text:p><text:p> </text:p><presentation:notes>"
      "<draw:page-thumbnail draw:page-number=\"3\"/><text:p>note</text:p></presentation:notes></draw:page>"
      "</office:presentation>";
  check({
      {"pages numbered by position", "a.odp", odf("application/vnd.oasis.opendocument.presentation", body),
       "# Slide 1\n\n# Agenda\n\n- one\n- two\n\n# Slide 3\n\n# Third\n\n- note\n"},
      {"no pages", "a.odp", odf("x", ""), "\n"},
  });
}

TEST(Office, Ods) {
  // Expected outcomes: rows of empty cells vanish, a cell repeated three times prints once, a
  // float cell without text shows its value, the row with an unclosed attribute prints nothing,
  // sheet Second shows 7 over its blank text, and sheet Empty gets only its heading.
  std::string body =
      "<office:spreadsheet><table:table table:name=\"First\"><table:table-column/><table:table-row>"
      "<table:table-cell office:value-type=\"string\"><text:p>name</text:p></table:table-cell>"
      "<table:table-cell><text:p>a|b</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell/></table:table-row>"
      "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"42\"></table:table-cell>"
      "<table:table-cell table:number-columns-repeated=\"3\"><text:p>rep</text:p></table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell/><table:table-cell><text:p>merged</text:p></table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell office:value=\"unclosed></table:table-cell></table:table-row>"
      "</table:table><table:table table:name=\"Second\"><table:table-row><table:table-cell "
      "office:value-type=\"float\" office:value=\"7\"><text:p> </text:p></table:table-cell></table:table-row>"
      "</table:table><table:table table:name=\"Empty\"></table:table></office:spreadsheet>";
  // The first row is blank and dropped, so no separator line is written under the row that
  // follows.
  std::string blank_first =
      "<table:table table:name=\"T\"><table:table-row><table:table-cell/></table:table-row><table:table-row>"
      "<table:table-cell><text:p>b</text:p></table:table-cell></table:table-row></table:table>";
  // A row outside any table gives no output at all, not even a sheet heading.
  check({
      {"sheets by position", "a.ods", odf("application/vnd.oasis.opendocument.spreadsheet", body),
       "# Sheet 1\n\n| name | a\\|b |\n|---|---|\n| 42 | rep |\n| merged |\n\n# Sheet 2\n\n| 7 |\n|---|\n\n"
       "# Sheet 3\n\n\n"},
      {"blank first row has no separator", "a.ods", odf("x", blank_first), "# Sheet 1\n\n| b |\n\n"},
      {"no tables", "a.ods", odf("x", "<table:table-row/>"), ""},
  });
}

// ---- EPUB --------------------------------------------------------------------------------

TEST(Office, Epub) {
  auto page = [](const std::string& title, const std::string& body) {
    return "<html><head>" + title + "</head><body>" + body + "</body></html>";
  };
  // Members come out in byte order of their names: ch1, ch10, ch2 and notitle. The nav, toc-nav,
  // unavailable, intro.htm and Cover.XHTML members and container.xml add nothing. A non-blank
  // title becomes a heading each time, h1 text is not written, pre text runs straight into the
  // next paragraph, and blank paragraphs are dropped.
  std::string book = make_zip(
      {{"mimetype", "application/epub+zip"},
       {"META-INF/container.xml", "<container/>"},
       {"OEBPS/ch10.xhtml", page("<title>Book</title>", "<p>Ten</p>")},
       {"OEBPS/ch2.xhtml", page("<title> </title>", "<p>Two <b>bold</b></p>")},
       {"OEBPS/ch1.xhtml", page("<title>Book</title>",
                                "<h1>Not written</h1><p class=\"x\">One &amp; two</p><p>   </p>"
                                "<pre>code</pre><p>after</p>")},
       {"OEBPS/nav.xhtml", page("<title>Nav</title>", "<p>nav</p>")},
       {"OEBPS/toc-nav.html", page("", "<p>toc</p>")},
       {"OEBPS/unavailable.html", page("", "<p>unavailable</p>")},
       {"OEBPS/intro.htm", page("", "<p>intro</p>")},
       {"OEBPS/Cover.XHTML", page("", "<p>cover</p>")},
       {"OEBPS/notitle.html", page("", "<p>Last</p>")}});
  check({
      {"members in byte order", "a.epub", book,
       "# Book\n\nOne & two\n\ncodeafter\n\n# Book\n\nTen\n\nTwo bold\n\nLast\n"},
      {"no members", "a.epub", make_zip({{"mimetype", "application/epub+zip"}}), "\n"},
  });
  // One member that is not UTF-8 fails the whole conversion.
  check_errors({
      {"member not UTF-8", "a.epub", make_zip({{"a.html", "<p>a</p>"}, {"b.html", "<p>\xFF</p>"}}),
       "stream did not contain valid UTF-8"},
  });
}

// ---- RTF and CSV ---------------------------------------------------------------------------

TEST(Office, Rtf) {
  check({
      {"paragraphs", "a.rtf", "{\\rtf1 Hello\\par World}", "Hello\n\nWorld\n"},
      {"unicode escape", "a.rtf", "caf\\u233?", "caf\xC3\xA9\n"},
      {"negative unicode escape", "a.rtf", "\\u-3913?", "\xEF\x82\xB7\n"},
      {"code beyond Unicode", "a.rtf", "\\u1114112?", "?\n"},
      {"surrogate code", "a.rtf", "a\\u55296?b\\u-10240?c", "a?b?c\n"},
      {"most negative number", "a.rtf", "\\u-2147483648?", "?\n"},
      {"number beyond 32 bits ignored", "a.rtf", "\\u2147483648x", "x\n"},
      {"empty or bad parameter ignored", "a.rtf", "\\u x\\u-?y\\u1-2z", "x?yz\n"},
      {"one question mark dropped", "a.rtf", "\\u233 ?x\\u233 y\\u233??\\u233z", "\xC3\xA9x\xC3\xA9y\xC3\xA9?\xC3\xA9z\n"},
      {"hexadecimal escape left as digits", "a.rtf", "caf\\'e9", "cafe9\n"},
      {"starred group dropped", "a.rtf", "{\\*\\generator Writer;}", "\n"},
      {"starred group with nested groups", "a.rtf", "{\\*\\x {a}{b}} c", "c\n"},
      {"escaped brace counts while dropping", "a.rtf", "{\\*\\x \\} still} c", "still c\n"},
      {"letters after the star consumed", "a.rtf", "{\\*abc def}x", "x\n"},
      {"other groups keep their text", "a.rtf", "{\\fonttbl{\\f0 Times;}}{\\info{\\title Plan}}", "Times;Plan\n"},
      {"control symbols", "a.rtf", "a\\\\b\\{c\\}d\\~e\\-f\\*g", "a\\b{c}d efg\n"},
      {"control word ends at a backslash", "a.rtf", "\\b\\i x\\f0123abc", "xabc\n"},
      {"par is a whole name", "a.rtf", "a\\pard b\\par\\par c\\par", "ab\n\nc\n"},
      {"source line breaks", "a.rtf", "a\r\nb\\\nc", "a\r\nbc\n"},
      {"backslash at the end", "a.rtf", "abc\\", "abc\n"},
      {"invalid UTF-8", "a.rtf", "a\xFF" "b", "a\xEF\xBF\xBD" "b\n"},
      {"empty", "a.rtf", "", "\n"},
  });
}

// Only commas separate, and quotes hide commas but never span lines; doubled quotes inside a
// quoted field vanish. Leading blank lines are skipped, the first remaining row becomes the header
// with a separator under it, cells are trimmed, pipes escaped, a trailing comma adds an empty
// cell, and empty input gives empty output.
TEST(Office, Csv) {
  check({
      {"header and row", "a.csv", "name,size\nx,1\n", "| name | size |\n|---|---|\n| x | 1 |\n"},
      {"quoted comma", "a.csv", "a,b\n\"x, y\",z\n", "| a | b |\n|---|---|\n| x, y | z |\n"},
      {"blank first line", "a.csv", "\nx,1\n", "| x | 1 |\n"},
      {"white space line and pipes", "a.csv", "  \r\na|b, c \r\n", "| a\\|b | c |\n"},
      {"doubled quotes leave nothing", "a.csv", "\"say \"\"hi\"\"\"", "| say hi |\n|---|\n"},
      {"semicolons do not separate", "a.csv", "a;b\tc\n", "| a;b\tc |\n|---|\n"},
      {"carriage return at the end", "a.csv", "a,b\r", "| a | b |\n|---|---|\n"},
      {"quotes never join lines", "a.csv", "\"a\nb\"", "| a |\n|---|\n| b |\n"},
      {"trailing comma", "a.csv", "a,\n", "| a |  |\n|---|---|\n"},
      {"invalid UTF-8", "a.csv", "\xFF", "| \xEF\xBF\xBD |\n|---|\n"},
      {"empty", "a.csv", "", ""},
  });
}

// ---- scanning helpers -------------------------------------------------------------------------

TEST(Office, XmlUnescape) {
  // One decoding pass, so &amp;lt; stays &lt;, except that &amp;quot; and &amp;apos; become
  // quotes; numeric and unknown entities are kept as written.
  std::pair<std::string, std::string> cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"}, {"&amp;lt;", "&lt;"},  {"&amp;quot;", "\""},
      {"&amp;apos;", "'"},                      {"&#39;", "&#39;"},    {"&amp;amp;", "&amp;"},
      {"a &nbsp; b", "a &nbsp; b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(office::xml_unescape(in), out) << in;
}

TEST(Office, ExtractTagTexts) {
  // Angle brackets inside the text are removed, a self-closing tag makes text run on to the next
  // close, a longer tag such as w:tbl does not match w:t, and an unclosed last element is dropped.
  struct {
    std::string xml, tag;
    std::vector<std::string> texts;
  } cases[] = {
      {"<w:t>a > b</w:t>", "w:t", {"a  b"}},
      {"<w:t>1</w:t><w:t>&amp;2</w:t>", "w:t", {"1", "&2"}},
      {"<w:t/>x<w:t>y</w:t>", "w:t", {"xy"}},
      {"<w:tbl><w:t>a</w:t>", "w:t", {"a"}},
      {"<v>1</v><v>2", "v", {"1"}},
      {"<w:t>open", "w:t", {}},
      {"<w:t", "w:t", {}},
      {"<a>x</a>", "b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(office::extract_tag_texts(c.xml, c.tag), c.texts) << c.xml;
}

TEST(Office, Segments) {
  // Each part runs from an opener to the next closer, whitespace between parts is dropped, a
  // self-closing opener runs on to the next closer, and an unclosed tail or a closer before any
  // opener gives nothing.
  struct {
    std::string xml;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"<x>1</x> <x a=\"2\">2</x>", {"<x>1</x>", "<x a=\"2\">2</x>"}},
      {"<x/><x>v</x>", {"<x/><x>v</x>"}},
      {"<x>1</x><x>2", {"<x>1</x>"}},
      {"</x><x>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(office::segments(c.xml, "<x", "</x>"), c.parts) << c.xml;
}

TEST(Office, EntryNumbers) {
  // A leading plus is accepted, while a sign, trailing letters, no digits or a value past 32 bits
  // give 0, as does a name without the xl/worksheets/ prefix; a name repeating that prefix still
  // reads as 3.
  std::pair<std::string, uint32_t> sheets[] = {
      {"xl/worksheets/sheet12.xml", 12},
      {"xl/worksheets/sheet+5.xml", 5},
      {"xl/worksheets/sheet.xml", 0},
      {"xl/worksheets/sheet1a.xml", 0},
      {"xl/worksheets/sheet-1.xml", 0},
      {"xl/worksheets/sheet4294967295.xml", 4294967295u},
      {"xl/worksheets/sheet4294967296.xml", 0},
      {"xl/worksheets/sheetxl/worksheets/sheet3.xml.xml", 3},
      {"sheet7.xml", 0},
  };
  for (const auto& [name, n] : sheets) EXPECT_EQ(office::sheet_no(name), n) << name;
  // slide_no gives 0 for a path that is not a slide.
  EXPECT_EQ(office::slide_no("ppt/slides/slide3.xml"), 3u);
  EXPECT_EQ(office::slide_no("xl/worksheets/sheet3.xml"), 0u);
}

TEST(Office, ZipAccess) {
  std::string z = make_zip({{"b.xml", "B"}, {"a.xml", "A"}});
  // Names come back in archive order, not sorted; a missing entry's error names it.
  EXPECT_EQ(office::zip_names(z).value(), (std::vector<std::string>{"b.xml", "a.xml"}));
  EXPECT_EQ(office::read_zip_entry(z, "a.xml").value(), "A");
  EXPECT_EQ(office::read_zip_entry(z, "c.xml").error(), "zip entry c.xml: specified file not found in archive");
  EXPECT_EQ(office::zip_names("nope").error(), "zip: invalid Zip archive: Not a zip archive");
}

}  // namespace
