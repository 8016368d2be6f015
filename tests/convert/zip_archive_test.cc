/*
 * Tests a zip reader that opens an archive from an in-memory byte string, lists entry names in
 * directory order and inflates entries on demand through read. Archives come from helpers:
 * make_zip builds ordinary ones, raw_entry plus assemble build entries whose header fields can
 * then be tampered with, and zero_bomb builds a deflate stream of zeros. Archive::open returns a
 * result with an error text. read returns a result whose error carries a Kind (kLookup, kData or
 * kLimit) and a text. Each opened Archive keeps its own running total of inflated bytes, checked
 * against per-entry and per-archive Limits.
 */
#include "convert/zip_archive.h"

#include <gtest/gtest.h>

#include <string>

#include "support/office_zip.h"

namespace {

using halvex::zip::Archive;
using halvex::zip::EntryError;
using office_test::assemble;
using office_test::make_zip;
using office_test::raw_entry;
using office_test::RawEntry;

// Builds the kLimit message for an entry refused by the default per-entry limit. 67108864 is 64 <<
// 20, the same value the bomb test declares as its size just under the limit.
std::string entry_too_large(const std::string& name) {
  return "zip entry " + name + ": inflates beyond 67108864 bytes";
}

TEST(ZipArchive, NamesInDirectoryOrderAndEntriesReadWhole) {
  // Runs once with deflated entries and once with stored ones, so both decoding paths must give
  // the same names and bytes.
  for (bool store : {false, true}) {
    std::string z = make_zip({{"b/second.xml", "2"}, {"a/first.xml", "one"}, {"empty", ""}}, store);
    auto a = Archive::open(z);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->names(), (std::vector<std::string>{"b/second.xml", "a/first.xml", "empty"}));
    EXPECT_EQ(a->read("a/first.xml").value(), "one");
    EXPECT_EQ(a->read("b/second.xml").value(), "2");
    EXPECT_EQ(a->read("empty").value(), "");
    // 4 is 1 + 3 + 0, the bytes inflated by the three reads, so an empty entry adds nothing to the
    // running total.
    EXPECT_EQ(a->inflated_total(), 4u);
  }
}

TEST(ZipArchive, NamesWithoutTheUtf8FlagAreCp437) {
  // The third argument stores the entry uncompressed. The name is then replaced by a raw byte, so
  // the entry carries a non-UTF-8 name without the UTF-8 flag.
  RawEntry e = raw_entry("x", "1", true);
  e.name = "caf\x82.xml";  // CP437 0x82 is é
  std::string bytes = assemble({e});
  auto a = Archive::open(bytes);
  ASSERT_TRUE(a.ok()) << a.error();
  // Names are converted to UTF-8 on open, and read looks entries up by the converted name, not by
  // the raw bytes.
  EXPECT_EQ(a->names(), std::vector<std::string>{"caf\xC3\xA9.xml"});
  EXPECT_EQ(a->read("caf\xC3\xA9.xml").value(), "1");
}

TEST(ZipArchive, OpenFailures) {
  std::string z = make_zip({{"a.xml", "hello"}});
  struct Case {
    std::string what, bytes, error;
  } cases[] = {
      {"empty", "", "invalid Zip archive: Not a zip archive"},
      {"text", "hello world", "invalid Zip archive: Not a zip archive"},
      {"truncated to half", z.substr(0, z.size() / 2), "invalid Zip archive: Not a zip archive"},
      {"last byte cut", z.substr(0, z.size() - 1), "invalid Zip archive: Not a zip archive"},
  };
  // Every malformed input gives the same text, even an archive that lacks only its last byte, so
  // callers cannot tell these cases apart by message.
  for (const auto& c : cases) {
    auto a = Archive::open(c.bytes);
    ASSERT_FALSE(a.ok()) << c.what;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
}

TEST(ZipArchive, EntryFailures) {
  // A megabyte of one repeated byte deflates to a short stream, so size fields can be set to
  // disagree with the real inflated length.
  RawEntry deflated = raw_entry("e.xml", std::string(1 << 20, 'a'));
  RawEntry stored = raw_entry("e.xml", "hello", true);
  // Takes the entry by value, applies one field change and returns the copy, so each case tampers
  // with a fresh entry.
  auto with = [](RawEntry e, auto change) {
    change(e);
    return e;
  };
  // Lookup is case-sensitive. A declared size above the limit is refused as kLimit. A size or
  // checksum that disagrees with the data is kData, and so is stored data shorter than its
  // declared sizes.
  struct Case {
    std::string what;
    RawEntry entry;
    std::string name;
    EntryError::Kind kind;
    std::string error;
  } cases[] = {
      {"missing", stored, "other.xml", EntryError::kLookup, "specified file not found in archive"},
      {"name differs in case", stored, "E.xml", EntryError::kLookup, "specified file not found in archive"},
      {"size claims less than it inflates to", with(deflated, [](RawEntry& e) { e.size = 10; }), "e.xml",
       EntryError::kData, "zip entry e.xml: inflated size differs from the declared size"},
      {"size claims more than it inflates to", with(deflated, [](RawEntry& e) { e.size += 1; }), "e.xml",
       EntryError::kData, "zip entry e.xml: inflated size differs from the declared size"},
      {"size claims more than the limit", with(deflated, [](RawEntry& e) { e.size = 0xFFFFFFF0u; }), "e.xml",
       EntryError::kLimit, entry_too_large("e.xml")},
      {"checksum wrong", with(deflated, [](RawEntry& e) { e.crc ^= 1; }), "e.xml", EntryError::kData, "CRC error"},
      {"stored data shorter than its size", with(stored, [](RawEntry& e) { e.size = e.compressed_size = 100; }),
       "e.xml", EntryError::kData, "Premature end of file"},
  };
  for (const auto& c : cases) {
    std::string bytes = assemble({c.entry});
    auto a = Archive::open(bytes);
    // open must succeed for every case, because sizes and checksums are checked only when the
    // entry is read.
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.error();
    auto r = a->read(c.name);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
}

// Whatever size the header declares, the real size stays bounded. An honest gigabyte is refused as
// kLimit. A smaller declared size, even one at the limit, ends as kData once the output outgrows
// it.
TEST(ZipArchive, BombIsRefusedWhateverItsHeaderSays) {
  // A gigabyte of zeros in about 6.5 MB.
  const uint64_t gigabyte = 1ull << 30;
  struct Case {
    std::string what;
    uint32_t declared;
    EntryError::Kind kind;
    std::string error;
  } cases[] = {
      {"honest size", static_cast<uint32_t>(gigabyte), EntryError::kLimit, entry_too_large("bomb.xml")},
      {"small size", 1000, EntryError::kData, "zip entry bomb.xml: inflated size differs from the declared size"},
      {"size just under the limit", 64u << 20, EntryError::kData,
       "zip entry bomb.xml: inflated size differs from the declared size"},
  };
  // Built once; each case copies it and changes only the declared size.
  const RawEntry bomb = office_test::zero_bomb("bomb.xml", gigabyte, 0);
  for (const auto& c : cases) {
    RawEntry e = bomb;
    e.size = c.declared;
    std::string bytes = assemble({e});
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a.ok()) << a.error();
    auto r = a->read("bomb.xml");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
}

// Limits{1000, 3000} means 1000 bytes per entry and 3000 per archive. big (1001 bytes) breaks the
// entry limit. e1 to e3 then reach exactly 3000 in total, so e4 would make 4000 and is refused.
// The refused read of big adds nothing, or e3 would already fail.
TEST(ZipArchive, InflatedBytesAreLimitedPerEntryAndPerArchive) {
  std::vector<RawEntry> entries;
  for (int i = 1; i <= 4; ++i) entries.push_back(raw_entry("e" + std::to_string(i), std::string(1000, 'x')));
  entries.push_back(raw_entry("big", std::string(1001, 'x')));
  std::string bytes = assemble(entries);
  const halvex::zip::Limits limits{1000, 3000};
  auto a = Archive::open(bytes, limits);
  ASSERT_TRUE(a.ok()) << a.error();
  auto big = a->read("big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, EntryError::kLimit);
  EXPECT_EQ(big.error().text, "zip entry big: inflates beyond 1000 bytes");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(a->read("e" + std::to_string(i)).ok()) << i;
  auto r = a->read("e4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, EntryError::kLimit);
  EXPECT_EQ(r.error().text, "zip: entries inflate beyond 3000 bytes in total");
  // Each opened Archive has its own budget.
  auto again = Archive::open(bytes, limits);
  EXPECT_EQ(again->read("e4").value(), std::string(1000, 'x'));
}

TEST(ZipArchive, HandMadeDeflateStreamInflates) {
  // 258 is deflate's longest match, so the sizes cover a single byte, exactly one full match, one
  // byte past it, and longer runs.
  for (uint64_t n : {1ull, 258ull, 259ull, 1000ull, 100000ull}) {
    std::string zeros(n, '\0');
    RawEntry e = office_test::zero_bomb("z", n, static_cast<uint32_t>(n));
    // The real checksum of n zeros is set so that read passes its CRC check and the test judges
    // the decoded stream itself.
    e.crc = office_test::crc32(zeros);
    std::string bytes = assemble({e});
    auto a = Archive::open(bytes);
    auto r = a->read("z");
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().text;
    EXPECT_EQ(r.value(), zeros);
  }
}

}  // namespace
