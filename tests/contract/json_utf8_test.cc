// Every JSON text the program writes is UTF-8: a text or key that is not
// (a damaged id read back from an index, say) is written as a lossy read
// holds it, one U+FFFD per maximal invalid subpart, by every writer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "contract/context.h"
#include "contract/errors.h"
#include "contract/json.h"
#include "search/context_assembly.h"

namespace halvex::contract {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Case {
  std::string name;
  std::string input;
  std::string body;  // the JSON string as written, quotes left out
};

// The bodies are what Rust's String::from_utf8_lossy reads, then escaped.
const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"valid, kept byte for byte", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC \xEF\xBF\xBD", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC " R},
      {"lone continuation", "a\x80" "b", "a" R "b"},
      {"two continuations", "\x80\xBF", R R},
      {"2-byte cut short", "\xC3" "a", R "a"},
      {"3-byte cut short", "\xE2\x82" "a", R "a"},
      {"4-byte cut short", "\xF0\x9F\x98" "a", R "a"},
      {"4-byte cut short, then a lead", "\xF0\x9F\xC3\xA9", R "\xC3\xA9"},
      {"overlong 2-byte", "\xC0\xAF", R R},
      {"overlong 3-byte", "\xE0\x80\xAF", R R R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"no such lead byte", "\xF5\x80", R R},
      {"0xFF", "\xFF", R},
      {"0xFE 0xFF", "x\xFE\xFFy", "x" R R "y"},
      {"invalid at the end", "abcdefghijklmnop\xE2\x82", "abcdefghijklmnop" R},
      {"invalid at the start", "\xC3(abcdefghijklmnop", R "(abcdefghijklmnop"},
      {"invalid after a valid one", "\xC3\xA9\xC3", "\xC3\xA9" R},
      {"mixed", "caf\xC3\xA9 \xFF \xF0\x9F\x98\x80\x80 \xE2\x82\xAC\xE2\x82",
       "caf\xC3\xA9 " R " \xF0\x9F\x98\x80" R " \xE2\x82\xAC" R},
      {"escapes after", "\xC3\"\n\x01\\", R "\\\"\\n\\u0001\\\\"},
      {"escapes before", "tab\there\x80", "tab\\there" R},
      {"escapes on both sides, past a word", "\"\xC3\xA9 12345678\xED\xA0\x80 12345678\t",
       "\\\"\xC3\xA9 12345678" R R R " 12345678\\t"},
  };
  return k;
}

std::string quoted(const std::string& body) { return "\"" + body + "\""; }

// The text a body stands for, as a reader reads it.
std::string text_of(const std::string& body) {
  auto v = from_json_text<Value>(quoted(body));
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? v->as_string() : std::string();
}

// Each writer on `input` as a value and as a key, with what it must write
// when the input's body is `body`.
struct Written {
  std::string writer;
  std::string got;
  std::string want;
};

std::vector<Written> written(const std::string& input, const std::string& body) {
  const std::string q = quoted(body);
  std::vector<Written> out;
  std::string text;
  TextWriter compact(text, TextWriter::Style::Compact);
  compact.string(input);
  out.push_back({"compact string", text, q});
  text.clear();
  TextWriter pretty(text, TextWriter::Style::Pretty);
  pretty.begin_object();
  pretty.key(input);
  pretty.begin_array();
  pretty.string(input);
  pretty.end_array();
  pretty.end_object();
  out.push_back({"pretty key and string", text, "{\n  " + q + ": [\n    " + q + "\n  ]\n}"});

  const std::map<std::string, std::string> map = {{input, input}};
  out.push_back({"record map, compact", to_json_compact(map), "{" + q + ":" + q + "}"});
  out.push_back({"record map, pretty", to_json_pretty(map), "{\n  " + q + ": " + q + "\n}"});
  const Value held = Value::object({{input, Value::array({input})}});
  out.push_back({"held value, compact", to_json_compact(held), "{" + q + ":[" + q + "]}"});

  ErrorEnvelope e;
  e.code = ErrorCode::NotFound;
  e.message = input;
  e.details = held;
  e.request_id = input;
  out.push_back({"error envelope", to_json_compact(e),
                 R"({"code":"not_found","message":)" + q + R"(,"retryable":false,"details":{)" + q + ":[" + q +
                     R"(]},"request_id":)" + q + "}"});
  return out;
}

TEST(JsonUtf8, EveryWriterWritesInvalidBytesAsReplacementCharacters) {
  for (const Case& c : cases()) {
    // Around ASCII of every length up to a word, and after a valid non-ASCII
    // character (the rest of the text is then checked as a whole).
    for (size_t pad = 0; pad <= 9; ++pad) {
      for (const std::string lead : {"", "\xC3\xA9"}) {
        const std::string around = lead + std::string(pad, 'p');
        SCOPED_TRACE(c.name + ", after \"" + around + "\"");
        const std::string input = around + c.input + std::string(pad, 's');
        const std::string body = around + c.body + std::string(pad, 's');
        for (const Written& w : written(input, body)) {
          EXPECT_TRUE(base::is_valid_utf8(w.got)) << w.writer;
          EXPECT_EQ(w.got, w.want) << w.writer;
        }
      }
    }
  }
}

TEST(JsonUtf8, ValueFormHoldsTheLossyText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = text_of(c.body);
    EXPECT_EQ(text, base::from_utf8_lossy(c.input));
    const std::map<std::string, std::string> map = {{c.input, c.input}};
    EXPECT_EQ(to_value(map), Value::object({{text, text}}));
    // A held Value's texts too, at any depth.
    const Value held = Value::object({{c.input, Value::array({c.input, Value::object({{c.input, 1}})})}});
    EXPECT_EQ(to_value(held), Value::object({{text, Value::array({text, Value::object({{text, 1}})})}}));
  }
}

TEST(JsonUtf8, RenderedBundleIsTheBundleOfTheLossyText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = text_of(c.body);
    ContextItem bad;
    bad.id = c.input;
    bad.content = c.input;
    bad.source.source_id = c.input;
    ContextItem good = bad;
    good.id = good.content = good.source.source_id = text;
    const std::string got = context_assembly::rendered_bundle_text(c.input, 100, {bad});
    EXPECT_TRUE(base::is_valid_utf8(got));
    EXPECT_EQ(got, context_assembly::rendered_bundle_text(text, 100, {good}));
  }
}

#undef R

}  // namespace
}  // namespace halvex::contract
