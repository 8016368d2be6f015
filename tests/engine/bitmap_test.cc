/*
 * Tests Bitmap, a set of uint32 members that keeps up to 32 distinct members in a small form and
 * switches to a compressed form once a 33rd arrives or SetRange/SetMany is used. The helpers build
 * either form from a list and read the members back through get_set_list, which the tests expect
 * in ascending order. Each test checks the members, the cached count and the form after an
 * operation: single-member edits, the binary set operations across all four pairings of forms,
 * FastUnion, copy and to_set, and serialization. The serialization checks cover round trips,
 * CRoaring's own images and damaged images, which must be refused.
 */
#include "index/detail/scalar/bitmap_holder/bitmap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vectordb {
namespace {

// Collects the members into a vector so that whole sets can be compared with EXPECT_EQ against
// plain sorted lists.
std::vector<uint32_t> members(const Bitmap& b) {
  std::vector<uint32_t> out;
  b.get_set_list(out);
  return out;
}

// Half-open range [begin, end), so iota(0, 3) gives {0, 1, 2} and any begin >= end gives an empty
// vector.
std::vector<uint32_t> iota(uint32_t begin, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

// Adds values one Set at a time, so the bitmap stays in the small form only while it holds at most
// 32 distinct values.
void fill_small(Bitmap& b, const std::vector<uint32_t>& values) {
  for (uint32_t v : values) b.Set(v);
}

// A compressed bitmap holding exactly `values`.
void fill_compressed(Bitmap& b, const std::vector<uint32_t>& values) {
  // The empty range adds no member but switches the form, as SetRangeAndSetManyForms shows, so
  // even an empty or one-value list gives a compressed bitmap.
  b.SetRange(0, 0);
  b.SetMany(values);
}

// Exactly 32 distinct members stay small, and setting a member that is already present does not
// count toward the limit; the 33rd distinct value promotes the bitmap and keeps all 33 members.
TEST(Bitmap, PromotesOnThe33rdDistinctMember) {
  Bitmap b;
  fill_small(b, iota(0, 32));
  EXPECT_FALSE(b.is_compressed());
  b.Set(31);  // already a member
  EXPECT_FALSE(b.is_compressed());
  b.Set(32);
  EXPECT_TRUE(b.is_compressed());
  EXPECT_EQ(members(b), iota(0, 33));
  EXPECT_EQ(b.get_count(), 33u);
}

// SetRange is half-open and always leaves the bitmap compressed, even for the empty range 5..5.
// SetMany with an empty list keeps the small form, while a non-empty list promotes even when only
// 3 members result.
TEST(Bitmap, SetRangeAndSetManyForms) {
  Bitmap range_empty;
  range_empty.SetRange(5, 5);
  EXPECT_TRUE(range_empty.is_compressed());
  EXPECT_TRUE(range_empty.empty());

  Bitmap range;
  range.SetRange(0, 3);
  EXPECT_EQ(members(range), (std::vector<uint32_t>{0, 1, 2}));

  Bitmap many;
  many.Set(4);
  many.SetMany({});
  EXPECT_FALSE(many.is_compressed());
  many.SetMany({9, 1});
  EXPECT_TRUE(many.is_compressed());
  EXPECT_EQ(members(many), (std::vector<uint32_t>{1, 4, 9}));
}

// The cached count must follow every kind of change: after Unset(1) one member is left,
// SetRange(10, 20) adds ten more for 11, and clear() empties the bitmap and returns it to the
// small form.
TEST(Bitmap, CountCacheFollowsChanges) {
  Bitmap b;
  b.Set(1);
  EXPECT_EQ(b.get_count(), 1u);
  b.Set(2);
  EXPECT_EQ(b.get_count(), 2u);
  b.Unset(1);
  EXPECT_EQ(b.get_count(), 1u);
  b.SetRange(10, 20);
  EXPECT_EQ(b.get_count(), 11u);
  b.clear();
  EXPECT_EQ(b.get_count(), 0u);
  EXPECT_FALSE(b.is_compressed());
}

// Removing the only member of a compressed bitmap empties it without demoting it to the small
// form.
TEST(Bitmap, UnsetLastMemberOfCompressedLeavesEmptyCompressed) {
  Bitmap b;
  fill_compressed(b, {7});
  b.Unset(7);
  EXPECT_TRUE(b.is_compressed());
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(members(b).empty());
}

// The pointer overloads treat null as a no-op operand, so {1, 2} is unchanged by all three.
TEST(Bitmap, NullPointerOperandsChangeNothing) {
  Bitmap b;
  fill_small(b, {1, 2});
  b.Union(static_cast<const Bitmap*>(nullptr));
  b.Intersect(static_cast<const Bitmap*>(nullptr));
  b.Exclude(static_cast<const Bitmap*>(nullptr));
  EXPECT_EQ(members(b), (std::vector<uint32_t>{1, 2}));
}

// One row of a table-driven test: the form and members of each operand, then the expected members
// and form after the operation.
struct BinaryCase {
  const char* name;
  bool left_compressed;
  bool right_compressed;
  std::vector<uint32_t> left;
  std::vector<uint32_t> right;
  std::vector<uint32_t> want;
  bool want_compressed;
};

// The result stays compressed only when both operands are; any small operand yields a small
// result, even when the left side held 100 compressed members and one survives.
TEST(Bitmap, IntersectKeepsTheDocumentedForm) {
  const std::vector<BinaryCase> cases = {
      {"both compressed, one left", true, true, {1, 2, 3}, {3, 4}, {3}, true},
      {"compressed with small", true, false, iota(0, 100), {5, 200}, {5}, false},
      {"small with compressed", false, true, {1, 2, 3}, {2, 3, 4}, {2, 3}, false},
      {"small with small", false, false, {1, 2}, {2}, {2}, false},
  };
  for (const auto& c : cases) {
    Bitmap a, b;
    // Builds each operand in the form its row asks for.
    c.left_compressed ? fill_compressed(a, c.left) : fill_small(a, c.left);
    c.right_compressed ? fill_compressed(b, c.right) : fill_small(b, c.right);
    a.Intersect(b);
    EXPECT_EQ(members(a), c.want) << c.name;
    EXPECT_EQ(a.is_compressed(), c.want_compressed) << c.name;
    // Checking the count against the expected size shows the cached count is refreshed by
    // Intersect.
    EXPECT_EQ(a.get_count(), c.want.size()) << c.name;
  }
}

// Exclude keeps the left operand's form in every pairing. Union becomes compressed when the right
// operand is compressed, or when two small sets together pass 32 members: 20 plus 20 gives 40, so
// the result is compressed.
TEST(Bitmap, ExcludeAndUnionCases) {
  const std::vector<BinaryCase> excludes = {
      {"both compressed", true, true, {1, 2, 3}, {2}, {1, 3}, true},
      {"small minus compressed", false, true, {1, 2, 3}, {2, 3}, {1}, false},
      {"compressed minus small", true, false, {1, 2, 3}, {1, 9}, {2, 3}, true},
      {"small minus small", false, false, {1, 2}, {1}, {2}, false},
  };
  for (const auto& c : excludes) {
    Bitmap a, b;
    c.left_compressed ? fill_compressed(a, c.left) : fill_small(a, c.left);
    c.right_compressed ? fill_compressed(b, c.right) : fill_small(b, c.right);
    a.Exclude(b);
    EXPECT_EQ(members(a), c.want) << c.name;
    EXPECT_EQ(a.is_compressed(), c.want_compressed) << c.name;
  }
  const std::vector<BinaryCase> unions = {
      {"small plus compressed", false, true, {1}, {2}, {1, 2}, true},
      {"small plus small stays small", false, false, {1}, {2}, {1, 2}, false},
      {"small plus small past 32", false, false, iota(0, 20), iota(20, 40), iota(0, 40), true},
  };
  for (const auto& c : unions) {
    Bitmap a, b;
    c.left_compressed ? fill_compressed(a, c.left) : fill_small(a, c.left);
    c.right_compressed ? fill_compressed(b, c.right) : fill_small(b, c.right);
    a.Union(b);
    EXPECT_EQ(members(a), c.want) << c.name;
    EXPECT_EQ(a.is_compressed(), c.want_compressed) << c.name;
  }
}

// FastUnion of several inputs yields a compressed result, even for the 3 members of two small
// inputs.
TEST(Bitmap, FastUnion) {
  Bitmap s1, s2;
  fill_small(s1, {1, 5});
  fill_small(s2, {5, 9});
  Bitmap out;
  std::vector<const Bitmap*> two = {&s1, &s2};
  out.FastUnion(two);
  EXPECT_TRUE(out.is_compressed());
  EXPECT_EQ(members(out), (std::vector<uint32_t>{1, 5, 9}));

  Bitmap c1, c2, small;
  fill_compressed(c1, iota(0, 10));
  fill_compressed(c2, iota(100000, 100050));
  fill_small(small, {70000});
  Bitmap mixed;
  mixed.Set(3);
  std::vector<const Bitmap*> list = {&c1, &small, &c2};
  // The inputs span three far-apart ranges, including values past 65535.
  mixed.FastUnion(list);
  std::vector<uint32_t> want = iota(0, 10);
  want.push_back(70000);
  for (uint32_t v : iota(100000, 100050)) want.push_back(v);
  EXPECT_EQ(members(mixed), want);
  EXPECT_EQ(mixed.get_count(), want.size());
  // FastUnion edits the caller's list: after the call only the small input is left in it.
  EXPECT_EQ(list, (std::vector<const Bitmap*>{&small}));

  Bitmap one;
  std::vector<const Bitmap*> single = {&s1};
  // A single small input is taken over in the small form.
  one.FastUnion(single);
  EXPECT_FALSE(one.is_compressed());
  EXPECT_EQ(members(one), (std::vector<uint32_t>{1, 5}));

  std::vector<const Bitmap*> none;
  // An empty list leaves the target unchanged.
  one.FastUnion(none);
  EXPECT_EQ(members(one), (std::vector<uint32_t>{1, 5}));
}

// copy replaces the target's members (1 is gone) and takes the source's form; to_set returns to
// the small form and keeps the members. A default bitmap is empty.
TEST(Bitmap, CopyAndToSet) {
  Bitmap a;
  fill_compressed(a, {4, 8});
  Bitmap b;
  b.Set(1);
  b.copy(a);
  EXPECT_TRUE(b.is_compressed());
  EXPECT_EQ(members(b), (std::vector<uint32_t>{4, 8}));
  b.to_set();
  EXPECT_FALSE(b.is_compressed());
  EXPECT_EQ(members(b), (std::vector<uint32_t>{4, 8}));
  EXPECT_TRUE(Bitmap().empty());
  EXPECT_TRUE(members(Bitmap()).empty());
}

// Serializing also switches the bitmap to the compressed form, as the check on the empty bitmap
// shows. The empty image has a fixed 8-byte text, and one member makes an 18-byte image.
TEST(Bitmap, ImagesAndRoundTrips) {
  Bitmap empty;
  std::string image;
  empty.SerializeToString(image);
  EXPECT_EQ(image, std::string("\x3a\x30\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_TRUE(empty.is_compressed());

  Bitmap zero;
  zero.Set(0);
  zero.SerializeToString(image);
  EXPECT_EQ(image.size(), 18u);

  // Each bitmap holds n low values plus 1 << 30, so n + 1 members. Parsing restores the small form
  // exactly when that is at most 32: n = 32 gives 33 members, which come back compressed.
  for (uint32_t n : {0u, 1u, 32u, 33u, 5000u}) {
    Bitmap b;
    b.SetMany(iota(0, n));
    b.Set(1u << 30);
    b.SerializeToString(image);
    Bitmap back;
    // The flag is true for images written by SerializeToString, while NativeImagesAreReadToo
    // passes false for CRoaring's non-portable write.
    back.ParseFromString(image, true);
    EXPECT_EQ(members(back), members(b)) << n;
    EXPECT_EQ(back.is_compressed(), n + 1 > 32) << n;
  }
}

// CRoaring's non-portable format is read when the flag is false; n = 100000 spans two 65536-value
// chunks.
TEST(Bitmap, NativeImagesAreReadToo) {
  for (uint32_t n : {3u, 100000u}) {
    ::Roaring r;
    r.addRange(0, n);
    std::string native(r.getSizeInBytes(false), '\0');
    r.write(native.data(), false);
    Bitmap b;
    b.ParseFromString(native, false);
    EXPECT_EQ(b.get_count(), n);
  }
}

// The image holds a full first chunk, part of a second and one far member, so its truncations stop
// inside several different parts.
TEST(Bitmap, DamagedImagesFailCleanly) {
  Bitmap big;
  big.SetRange(0, 70000);
  big.Set(200000);
  std::string image;
  big.SerializeToString(image);
  // Every truncation is refused without reading past the end.
  for (size_t n = 0; n < image.size(); ++n) {
    Bitmap b;
    b.Set(1);
    // Every prefix shorter than the full image throws runtime_error, and the target loses the
    // member it held before, so a failed parse never leaves old or partial contents.
    EXPECT_THROW(b.ParseFromString(image.substr(0, n), true), std::runtime_error) << n;
    EXPECT_TRUE(b.empty());
  }
  // An array container whose values are out of order.
  Bitmap two;
  two.SetMany({3, 9});
  two.SerializeToString(image);
  std::string swapped = image;
  // Exchanges the final two 2-byte slots of the image, which puts the array container's two values
  // out of order.
  std::swap(swapped[swapped.size() - 4], swapped[swapped.size() - 2]);
  std::swap(swapped[swapped.size() - 3], swapped[swapped.size() - 1]);
  Bitmap b;
  EXPECT_THROW(b.ParseFromString(swapped, true), std::runtime_error);
  // A run container whose run reaches past the end of its chunk.
  ::Roaring runs;
  runs.addRange(65000, 65500);
  // runOptimize turns the added range into a run container, so the image holds a run for the
  // damage below.
  runs.runOptimize();
  std::string run_image(runs.getSizeInBytes(), '\0');
  runs.write(run_image.data());
  run_image[run_image.size() - 2] = '\xff';
  run_image[run_image.size() - 1] = '\xff';
  EXPECT_THROW(b.ParseFromString(run_image, true), std::runtime_error);
  // An empty text is refused, and so is a 5-byte native image that does not describe a whole
  // bitmap.
  EXPECT_THROW(b.ParseFromString("", false), std::runtime_error);
  EXPECT_THROW(b.ParseFromString(std::string("\x01\xff\x00\x00\x00", 5), false), std::runtime_error);
}

}  // namespace
}  // namespace vectordb
