// Build step: turns the Unicode character database's general categories and
// White_Space property (the JSON form of DerivedGeneralCategory.txt and
// PropList.txt) into the ranges of the pre-splitter's character classes (see
// tokens/bpe_classes.h), written as a C++ source.
//
//   halvex_unicode_classes DerivedGeneralCategory.json PropList.json OUTPUT.cc
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tokens/bpe_classes.h"

namespace {

using namespace halvex::bpe::classes;

// Carries one error message; for_each_entry prefixes it with the file path and entry number, and
// main prints it and exits with status 1.
struct Failure {
  std::string what;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path + " (run scripts/setup)"};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts only 4 to 6 uppercase hex digits, so lowercase or a "U+" prefix is rejected; for example
// "1F600" gives 0x1F600. Six digits at most cannot overflow uint32_t before the kMaxCodePoint
// check.
uint32_t code_point(const rapidjson::Value& v) {
  if (!v.IsString() || v.GetStringLength() < 4 || v.GetStringLength() > 6) throw Failure{"bad code point"};
  uint32_t c = 0;
  for (const char* p = v.GetString(); *p; ++p) {
    char h = *p;
    int d = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
    if (d < 0) throw Failure{std::string("bad code point ") + v.GetString()};
    c = c * 16 + static_cast<uint32_t>(d);
  }
  if (c > kMaxCodePoint) throw Failure{std::string("code point out of range ") + v.GetString()};
  return c;
}

// Each entry of the file's one array: {"range": [first] or [first, last], <field>: value}.
template <class Fn>
void for_each_entry(const std::string& path, const char* array, const char* field, Fn fn) {
  std::string text = read_file(path);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    throw Failure{path + ": " + rapidjson::GetParseError_En(doc.GetParseError()) + " at byte " +
                  std::to_string(doc.GetErrorOffset())};
  }
  if (!doc.IsObject() || !doc.HasMember(array) || !doc[array].IsArray()) {
    throw Failure{path + ": no array " + array};
  }
  // Counts from 1 so that error messages name entries the way a reader numbers them.
  size_t n = 0;
  for (const auto& e : doc[array].GetArray()) {
    ++n;
    try {
      if (!e.IsObject() || !e.HasMember("range") || !e["range"].IsArray() || !e.HasMember(field) ||
          !e[field].IsString()) {
        throw Failure{"not a range entry"};
      }
      const auto& range = e["range"].GetArray();
      if (range.Size() != 1 && range.Size() != 2) throw Failure{"range of " + std::to_string(range.Size())};
      uint32_t first = code_point(range[0]);
      // A one-element range reads the same element twice, so first equals last.
      uint32_t last = code_point(range[range.Size() - 1]);
      if (last < first) throw Failure{"range ends before it starts"};
      // The callback may throw Failure too; the handler below adds the path and entry number to
      // those errors.
      fn(first, last, std::string(e[field].GetString()));
    } catch (const Failure& f) {
      throw Failure{path + ": entry " + std::to_string(n) + ": " + f.what};
    }
  }
}

// The classes of each general category.
const std::map<std::string, uint8_t>& category_classes() {
  // Every letter category gets kL. Lm and Lo get both case bits, and so do the marks Mn, Mc and
  // Me, which get no kL. All number categories get kN. The remaining categories are listed with 0
  // so that a category name missing from the table stops the build instead of being silently
  // classless.
  static const std::map<std::string, uint8_t> m = {
      {"Lu", kL | kUpper},          {"Lt", kL | kUpper},          {"Ll", kL | kLower},
      {"Lm", kL | kUpper | kLower}, {"Lo", kL | kUpper | kLower}, {"Mn", kUpper | kLower},
      {"Mc", kUpper | kLower},      {"Me", kUpper | kLower},      {"Nd", kN},
      {"Nl", kN},                   {"No", kN},                   {"Pc", 0},
      {"Pd", 0},                    {"Ps", 0},                    {"Pe", 0},
      {"Pi", 0},                    {"Pf", 0},                    {"Po", 0},
      {"Sm", 0},                    {"Sc", 0},                    {"Sk", 0},
      {"So", 0},                    {"Zs", 0},                    {"Zl", 0},
      {"Zp", 0},                    {"Cc", 0},                    {"Cf", 0},
      {"Cs", 0},                    {"Co", 0},                    {"Cn", 0},
  };
  return m;
}

// Builds the C++ OR expression for a class byte in a fixed bit order; for example kL | kUpper
// prints as "kL | kUpper". A zero byte gives an empty string, but zero runs are never printed.
std::string class_names(uint8_t c) {
  static const std::pair<uint8_t, const char*> names[] = {
      {kL, "kL"}, {kN, "kN"}, {kWs, "kWs"}, {kCrLf, "kCrLf"}, {kUpper, "kUpper"}, {kLower, "kLower"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (c & bit) out += std::string(out.empty() ? "" : " | ") + name;
  }
  return out;
}

std::string generate(const std::string& categories_path, const std::string& props_path) {
  // Both vectors are indexed directly by code point. code_point has already bounded every index to
  // kMaxCodePoint.
  std::vector<uint8_t> cls(kMaxCodePoint + 1, 0);
  std::vector<bool> seen(kMaxCodePoint + 1, false);
  for_each_entry(categories_path, "DerivedGeneralCategory", "category",
                 [&](uint32_t first, uint32_t last, const std::string& gc) {
                   auto it = category_classes().find(gc);
                   if (it == category_classes().end()) throw Failure{"unknown general category " + gc};
                   for (uint32_t c = first; c <= last; ++c) {
                     // Overlapping category ranges are an error, so each code point gets exactly
                     // one category.
                     if (seen[c]) throw Failure{"code point listed twice"};
                     seen[c] = true;
                     cls[c] = it->second;
                   }
                 });
  // Runs only after all entries are read; it reports the first code point that no range covered.
  for (uint32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (!seen[c]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", c);
      throw Failure{categories_path + ": no general category for " + buf};
    }
  }
  size_t white_space = 0;
  for_each_entry(props_path, "PropList", "property", [&](uint32_t first, uint32_t last, const std::string& prop) {
    // Other properties are ignored. OR-ing kWs is idempotent, so overlapping White_Space ranges do
    // no harm, although they are counted twice. The count only guards against an empty result.
    if (prop != "White_Space") return;
    for (uint32_t c = first; c <= last; ++c) cls[c] |= kWs;
    white_space += last - first + 1;
  });
  if (white_space == 0) throw Failure{props_path + ": no White_Space entries"};
  // Not Unicode data: the patterns name these two characters.
  cls['\r'] |= kCrLf;
  cls['\n'] |= kCrLf;

  std::ostringstream out;
  out << "// Generated by tools/unicode_classes from DerivedGeneralCategory and the\n"
         "// White_Space property of PropList (third_party/ucd): the pre-splitter's\n"
         "// character classes.\n"
         "#include \"tokens/bpe_classes.h\"\n\n"
         "namespace halvex::bpe::classes {\n"
         "namespace {\n"
         "constexpr Range kRanges[] = {\n";
  char line[96];
  size_t count = 0;
  // Run-length encodes the table: consecutive code points with the same class byte become one
  // Range, and runs of 0 are left out. For example, if 0x41 to 0x5A are all kL | kUpper, one line
  // {0x0041, 0x005A, kL | kUpper} is written.
  for (uint32_t c = 0; c <= kMaxCodePoint;) {
    uint32_t end = c;
    while (end < kMaxCodePoint && cls[end + 1] == cls[c]) ++end;
    if (cls[c]) {
      std::snprintf(line, sizeof line, "    {0x%04X, 0x%04X, ", c, end);
      out << line << class_names(cls[c]) << "},\n";
      ++count;
    }
    // Jumps past the whole run; the loop ends once a run reaches kMaxCodePoint.
    c = end + 1;
  }
  out << "};\n"
         "}  // namespace\n\n"
         "std::span<const Range> ranges() { return kRanges; }\n\n"
         "}  // namespace halvex::bpe::classes\n";
  // Checked after the text is built; an all-zero table would leave the generated array empty.
  if (count == 0) throw Failure{"no classes at all"};
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means wrong usage; status 1 means a data or I/O failure.
  if (argc != 4) {
    std::cerr << "usage: halvex_unicode_classes DerivedGeneralCategory.json PropList.json OUTPUT.cc\n";
    return 2;
  }
  std::string source;
  try {
    source = generate(argv[1], argv[2]);
  } catch (const Failure& f) {
    std::cerr << "halvex_unicode_classes: " << f.what << "\n";
    return 1;
  }
  // Written beside the target and renamed over it, so an interrupted build
  // never leaves a partial source behind.
  std::string temp = std::string(argv[3]) + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << source;
    // Flushing exposes write errors before the rename, so a file that was not fully written never
    // replaces the target.
    if (!out.flush()) {
      std::cerr << "halvex_unicode_classes: cannot write " << temp << "\n";
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[3]) != 0) {
    std::cerr << "halvex_unicode_classes: cannot rename " << temp << " to " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
