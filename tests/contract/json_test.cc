// The JSON layer's own behaviours: the messages of the issue list, float
// texts, key order per form, and the sound behaviours (f32 range, unlimited
// skipping, the trailing-bytes switch).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "contract/evidence.h"
#include "contract/json.h"
#include "contract/partition.h"
#include "json_sample.h"

namespace halvex::contract {
namespace {

using testing::Sample;

// This is the smallest accepted Sample object, left unclosed so that sample_with can append fields
// before the closing brace. It is 72 characters long, so ,"tags":null appended to it ends at
// column 84, the position that message reports.
const std::string kSample = R"({"name":"n","count":1,"score":0.1,"weight":0.1,"flag":true,"mode":"fast")";

std::string sample_with(const std::string& extra) { return kSample + extra + "}"; }

// Returns "ok" or the full message with its position, so success and failure rows compare the same
// way.
template <class T>
std::string stored_error(const std::string& text) {
  auto r = from_json_text<T>(text);
  if (r.ok()) return "ok";
  return r.error().text();
}

// Positions are a 1-based line and the column of the byte where reading failed. At end of input
// they give the last column read, and 0 when nothing was read at all.
TEST(JsonMessages, StoredFormNamesTheFailureAndItsPosition) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case syntax[] = {
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.}", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[1,\n2\n,3 x]", "expected `,` or `]` at line 3 column 4"},
      // Integers beyond 2^64 are floats, and a point needs a digit after it.
      {"18446744073709551616.", "EOF while parsing a value at line 1 column 21"},
      {"18446744073709551616.]", "invalid number at line 1 column 22"},
  };
  for (const auto& c : syntax) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_error<Value>(c.input), c.message);
  }

  // The duplicate app_id is reported at the end of its second key (column 22), before its value is
  // read. A missing field is reported at the closing brace (column 20). A short array is a length
  // error at its closing bracket. An array longer than the record's three elements is refused at
  // the comma after the third (column 14) as trailing characters.
  const Case data[] = {
      {R"({"app_id":"a","app_id":"b","principal_id":"p"})", "duplicate field `app_id` at line 1 column 22"},
      {R"({"principal_id":"p"})", "missing field `app_id` at line 1 column 20"},
      {"null", "invalid type: null, expected struct PartitionKey at line 1 column 4"},
      {R"("x\"\n")", "invalid type: string \"x\\\"\\n\", expected struct PartitionKey at line 1 column 7"},
      {R"(["a"])", "invalid length 1, expected struct PartitionKey with 3 elements at line 1 column 5"},
      {R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
      {"\n{\n  \"app_id\": 7\n}", "invalid type: integer `7`, expected a string at line 3 column 13"},
  };
  for (const auto& c : data) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_error<PartitionKey>(c.input), c.message);
  }

  // 4294967296 is one past the u32 maximum, and -1 is below its minimum. 1e2 is read as a float
  // even though it is whole, and the message writes it back as 100.0. An unknown evidence kind
  // lists every accepted wire name in order.
  const Case sample[] = {
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"n","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"n","count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
      {sample_with(R"(,"tags":null)"), "invalid type: null, expected a sequence at line 1 column 84"},
      {sample_with(R"(,"alt_mode":"slow")"), "unknown variant `slow`, expected `fast` or `deep` at line 1 column 90"},
      {sample_with(R"(,"alt_mode":3)"), "expected value at line 1 column 85"},
      {sample_with(R"(,"evidence":[{"kind":"Source"}])"),
       "unknown variant `Source`, expected one of `source`, `user_statement`, `tool_result`, "
       "`artifact`, `validation`, `task_episode`, `skill_version` at line 1 column 101"},
      {R"(["n",1])", "invalid length 2, expected struct Sample with 15 elements at line 1 column 7"},
  };
  for (const auto& c : sample) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_error<Sample>(c.input), c.message);
  }
  EXPECT_EQ(stored_error<RequestMeta>(R"(["r"])"),
            "invalid length 3, expected struct RequestMeta with 4 elements at line 1 column 5");
}

// 127 nested arrays read; 128 fail at column 128, the bracket that opens the 128th level.
TEST(JsonMessages, NestingStopsAtLevel128) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(from_json_text<Value>(ok).ok());
  EXPECT_EQ(stored_error<Value>(deep), "recursion limit exceeded at line 1 column 128");
  // A record is a level of its own.
  std::string in_record = sample_with(R"(,"details":)" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_EQ(stored_error<Sample>(in_record), "recursion limit exceeded at line 1 column 210");
  // Far deeper input fails the same way, without exhausting the stack.
  std::string huge = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(stored_error<Value>(huge), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonMessages, HttpBodiesReportTheCategoryOnly) {
  struct Case {
    std::string body;
    std::string_view text;
  };
  // Input that is well formed but has the wrong type, value or length is Data. Input the syntax
  // check rejects is Syntax, even when the fault lies deep inside a nested value. A four-element
  // partition counts as Syntax, matching the stored form's trailing-characters message.
  const Case cases[] = {
      {R"({"request_id":"r"})", kHttpDataFailure},
      {R"({"request_id":"r","deadline_unix_ms":-5,"partition":["a","b"]})", kHttpDataFailure},
      {R"(["r"])", kHttpDataFailure},
      {R"({"request_id":"r","partition":["a","b","c","d"]})", kHttpSyntaxFailure},
      {R"({"request_id":"r","partition":["a","b"])", kHttpSyntaxFailure},
      {"", kHttpSyntaxFailure},
      {"[", kHttpSyntaxFailure},
      {R"({"request_id":"r","partition":["a","b"],"extra":{"x":[1,]}})", kHttpSyntaxFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = from_http_body<RequestMeta>(c.body, Trailing::Ignore);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().http_text(), c.text);
  }
}

TEST(JsonReading, TrailingBytesAfterAnHttpBodyFollowTheSwitch) {
  const std::string two = R"({"app_id":"a","principal_id":"p"} {"app_id":"b"})";
  // With Ignore, the first object is read and the rest is never examined. Refuse and the stored
  // form both reject the second object. The stored message adds column 35, the first byte of the
  // second object, while error().message carries no position.
  auto ignored = from_http_body<PartitionKey>(two, Trailing::Ignore);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->app_id, "a");
  auto refused = from_http_body<PartitionKey>(two, Trailing::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_text(), kHttpSyntaxFailure);
  EXPECT_EQ(refused.error().message, "trailing characters");
  EXPECT_EQ(stored_error<PartitionKey>(two), "trailing characters at line 1 column 35");
  // Whitespace after the value is no trailing byte.
  EXPECT_TRUE(from_http_body<PartitionKey>(R"({"app_id":"a","principal_id":"p"} )" "\n", Trailing::Refuse).ok());
}

// Unknown keys are skipped with no nesting limit. A million nested arrays or objects under "x" are
// accepted, and the record's own fields are still read whether they come before or after the
// skipped value.
TEST(JsonReading, UnknownKeysAreSkippedAtAnyDepth) {
  const size_t depth = 1'000'000;
  std::string arrays = R"({"app_id":"a","principal_id":"p","x":)" + std::string(depth, '[') +
                       std::string(depth, ']') + "}";
  auto r = from_json_text<PartitionKey>(arrays);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->principal_id, "p");

  std::string objects = R"({"x":)";
  for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(depth, '}') + R"(,"app_id":"a","principal_id":"p"})";
  EXPECT_TRUE(from_json_text<PartitionKey>(objects).ok());

  // A skipped value must still be well formed.
  std::string broken = R"({"app_id":"a","principal_id":"p","x":)" + std::string(depth, '[') + "}";
  // The prefix ends at column 37, the brackets take columns 38 through 37 + depth, and the } at 37
  // + depth + 1 is not a value.
  EXPECT_EQ(stored_error<PartitionKey>(broken),
            "expected value at line 1 column " + std::to_string(37 + depth + 1));
}

// The number is read as f64 and then narrowed. Values that round to the largest finite f32 are
// kept, and those that would round to infinity are a Data error whose message prints the f64 in
// full decimal. Tiny values become 0.0. A number beyond f64 range fails earlier, as a Syntax
// error.
TEST(JsonReading, F32BeyondItsRangeIsRefused) {
  struct Case {
    std::string score;
    std::string outcome;  // "ok <written>" or the message
  };
  const Case cases[] = {
      {"3.4028235e38", "ok 3.4028235e38"},
      {"-3.4028235e38", "ok -3.4028235e38"},
      {"3.40282356e38", "ok 3.4028235e38"},  // rounds down to the largest f32
      // Halfway between the largest f32 and 2^128 rounds to infinity.
      {"3.4028235677973366e38", "invalid value: floating point `340282356779733660000000000000000000000.0`, expected f32"},
      {"3.4028236e38", "invalid value: floating point `340282360000000000000000000000000000000.0`, expected f32"},
      {"1e39", "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
      {"-1e39", "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32"},
      {"1e-50", "ok 0.0"},
      {"1e400", "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    std::string text = R"({"name":"n","count":1,"score":)" + c.score + R"(,"weight":0.1,"flag":true,"mode":"fast"})";
    auto r = from_json_text<Sample>(text);
    // rfind at position 0 tests for the "ok " prefix. The rest of the string is the text the score
    // must be written as, followed by a comma.
    if (c.outcome.rfind("ok ", 0) == 0) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      std::string compact = to_json_compact(*r);
      EXPECT_NE(compact.find(R"("score":)" + c.outcome.substr(3) + ","), std::string::npos) << compact;
    } else {
      ASSERT_FALSE(r.ok());
      // Only the message without its position is compared here, and the category separates the
      // f64-range failure from the f32-range ones.
      EXPECT_EQ(r.error().message, c.outcome);
      EXPECT_EQ(r.error().category, c.outcome == "number out of range" ? JsonCategory::Syntax : JsonCategory::Data);
    }
  }
}

// Each text must read as the same double that strtod gives. A whole number such as
// 9007199254740993 stays a u64, so it is converted to double before the comparison.
TEST(JsonReading, FloatsAreReadCorrectlyRounded) {
  for (std::string text : {"1e-30", "0.000000000000000000000000000001", "2.2250738585072014e-308", "0.3",
                           "9007199254740993", "1.7976931348623157e308"}) {
    SCOPED_TRACE(text);
    auto v = from_json_text<Value>(text);
    ASSERT_TRUE(v.ok());
    double expected = std::strtod(text.c_str(), nullptr);
    if (v->is_u64()) {
      EXPECT_EQ(static_cast<double>(v->as_u64()), expected);
    } else {
      EXPECT_EQ(v->as_f64(), expected);
    }
  }
  EXPECT_EQ(to_json_compact(*from_json_text<Value>("1e-30")), "1e-30");
  // -1e-400 underflows to zero but keeps its sign.
  auto underflow = from_json_text<Value>("-1e-400");
  ASSERT_TRUE(underflow.ok());
  EXPECT_TRUE(std::signbit(underflow->as_f64()));
}

TEST(JsonWriting, FloatTextsPerWidthAndForm) {
  struct Case {
    double f64;
    std::string text;
  };
  // f64 texts keep .0 on whole numbers and switch to exponent form at 1e21 and below 1e-6, as the
  // table shows. A whole double as large as 18446744073709551615.0 is still written as a float in
  // exponent form.
  const Case f64s[] = {{1.0, "1.0"}, {1e21, "1e21"}, {18446744073709551615.0, "1.8446744073709552e19"},
                       {-0.0, "-0.0"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {123456789.125, "123456789.125"}};
  for (const auto& c : f64s) EXPECT_EQ(to_json_compact(Value(c.f64)), c.text);

  // score is an f32. The record writers print its shortest f32 text, 0.1, while the Value form
  // widens it to f64 first and so shows 0.10000000149011612. NaN and infinities are written as
  // null, and the Value form holds them as null too.
  Sample s;
  s.score = 0.1f;
  s.weight = 0.1;
  std::string compact = to_json_compact(s);
  EXPECT_NE(compact.find(R"("score":0.1,"weight":0.1,)"), std::string::npos) << compact;
  EXPECT_NE(to_json_pretty(s).find("\"score\": 0.1,\n"), std::string::npos);
  Value v = to_value(s);
  EXPECT_EQ(to_json_compact(v.as_object().at("score")), "0.10000000149011612");
  EXPECT_EQ(to_json_compact(v.as_object().at("weight")), "0.1");

  s.score = std::numeric_limits<float>::quiet_NaN();
  s.weight = -std::numeric_limits<double>::infinity();
  compact = to_json_compact(s);
  EXPECT_NE(compact.find(R"("score":null,"weight":null,)"), std::string::npos) << compact;
  EXPECT_TRUE(to_value(s).as_object().at("score").is_null());
}

// The record writers follow the field order of json_fields, while the Value form sorts its keys.
// Unset optionals are left out in both the compact and the pretty form.
TEST(JsonWriting, KeysInDeclarationOrderOrSortedInTheValueForm) {
  EvidenceRef e;
  e.kind = EvidenceKind::ToolResult;
  e.source_id = "s";
  e.revision_or_digest = "sha256:0";
  e.locator = "l";
  e.observed_at_unix_ms = 7;
  e.statement = "st";
  EXPECT_EQ(to_json_compact(e),
            R"({"kind":"tool_result","source_id":"s","revision_or_digest":"sha256:0","locator":"l",)"
            R"("observed_at_unix_ms":7,"statement":"st"})");
  EXPECT_EQ(to_json_compact(to_value(e)),
            R"({"kind":"tool_result","locator":"l","observed_at_unix_ms":7,"revision_or_digest":"sha256:0",)"
            R"("source_id":"s","statement":"st"})");
  e.locator.reset();
  e.statement.reset();
  EXPECT_EQ(to_json_compact(e),
            R"({"kind":"tool_result","source_id":"s","revision_or_digest":"sha256:0","observed_at_unix_ms":7})");
  EXPECT_EQ(to_json_pretty(e),
            "{\n  \"kind\": \"tool_result\",\n  \"source_id\": \"s\",\n  \"revision_or_digest\": \"sha256:0\",\n"
            "  \"observed_at_unix_ms\": 7\n}");
}

TEST(JsonWriting, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string s = std::string("q\"b\\/\x7f\xc3\xa9\xe2\x80\xa8") + std::string("\0\b\t\n\f\r\x1f", 7);
  EXPECT_EQ(to_json_compact(Value(s)), "\"q\\\"b\\\\/\x7f\xc3\xa9\xe2\x80\xa8\\u0000\\b\\t\\n\\f\\r\\u001f\"");
  // Every byte value at every place of a text longer than a word read at
  // once, among bytes that need no escape (DEL, the highest ASCII byte). A
  // byte above ASCII there is a sequence cut short, read as U+FFFD.
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      default: break;
    }
    if (c >= 0x80) return "\xEF\xBF\xBD";
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
  };
  for (int c = 0; c < 256; ++c) {
    // Every one of the 256 byte values is placed at each of the 20 positions in turn, so the
    // expected output cannot depend on where the byte falls.
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, '\x7f');
      text[at] = static_cast<char>(c);
      std::string want = "\"" + std::string(at, '\x7f') + escaped(static_cast<unsigned char>(c)) +
                         std::string(19 - at, '\x7f') + "\"";
      ASSERT_EQ(to_json_compact(text), want) << c << " at " << at;
    }
  }
  // Every ASCII byte among two-byte characters, whose high bits fill each
  // word read at once: kept as they are, the byte escaped as above.
  for (int c = 0; c < 0x80; ++c) {
    // Ten two-byte characters surround one ASCII byte, which is placed at each of the ten
    // character boundaries in turn.
    for (size_t at = 0; at < 10; ++at) {
      const auto e_acute = [](size_t n) {
        std::string r;
        for (size_t i = 0; i < n; ++i) r += "\xc3\xa9";
        return r;
      };
      const std::string text = e_acute(at) + static_cast<char>(c) + e_acute(9 - at);
      ASSERT_EQ(to_json_compact(text), "\"" + e_acute(at) + escaped(static_cast<unsigned char>(c)) + e_acute(9 - at) + "\"")
          << c << " at " << at;
    }
  }
}

TEST(JsonWriting, PrettyLayout) {
  // The pretty form indents two spaces per level and puts ": " after each key. Empty containers
  // stay on one line as {} and []. Keys come out sorted in both forms.
  Value v = Value::object({{"b", Value::array({1, Value::object(), Value::array()})}, {"a", Value::object({{"x", nullptr}})}});
  EXPECT_EQ(to_json_pretty(v), "{\n  \"a\": {\n    \"x\": null\n  },\n  \"b\": [\n    1,\n    {},\n    []\n  ]\n}");
  EXPECT_EQ(to_json_compact(v), R"({"a":{"x":null},"b":[1,{},[]]})");
}

TEST(JsonValue, KindsAndKeyOrder) {
  // The duplicate "a" keeps its last value, null. Keys sort by bytes, so "B" precedes "a" and the
  // non-ASCII key comes last. 18446744073709551616 becomes a float, -0 becomes -0.0, and 1.0 stays
  // a float.
  auto v = from_json_text<Value>(R"({"b":1,"a":-2,"\u00e9":1.0,"B":[18446744073709551616,-0],"a":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_json_compact(*v), "{\"B\":[1.8446744073709552e19,-0.0],\"a\":null,\"b\":1,\"\xc3\xa9\":1.0}");
  EXPECT_TRUE(v->find("b")->is_u64());
  EXPECT_TRUE(v->find("\xc3\xa9")->is_f64());
  // A negative integer is held as i64 and a non-negative one as u64, whether it is read or
  // constructed.
  EXPECT_EQ(Value(-2), *from_json_text<Value>("-2"));
  EXPECT_TRUE(Value(-2).is_i64());
  EXPECT_TRUE(Value(2).is_u64());
}

TEST(JsonReading, OptionalNullIsDroppedOnRewrite) {
  // A null for an optional member reads as absent, so writing the record back leaves the key out
  // rather than writing null.
  auto r = from_json_text<PartitionKey>(R"({"app_id":"a","principal_id":"p","workspace_id":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->workspace_id.has_value());
  EXPECT_EQ(to_json_pretty(*r), "{\n  \"app_id\": \"a\",\n  \"principal_id\": \"p\"\n}");
}

}  // namespace
}  // namespace halvex::contract
