/*
 * Checks PartitionKey::validate and the JSON forms of PartitionKey and RequestMeta. validate
 * reports only the first failing field, always as a non-retryable InvalidArgument error. Reading
 * JSON accepts either objects or positional arrays and does not validate, while writing pretty
 * uses two-space indentation.
 */
#include <gtest/gtest.h>

#include <string>

#include "contract/json.h"
#include "contract/partition.h"

namespace halvex::contract {
namespace {

// Concatenates n copies of s, which builds multi-byte strings whose byte length, not their
// character count, is what validate measures.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Returns "ok" or the error's text. On failure it also checks the shape every failure must share:
// InvalidArgument, not retryable, and with no details or request id.
std::string outcome(const PartitionKey& key) {
  auto r = key.validate();
  if (r.ok()) return "ok";
  const ContractError& e = r.error();
  EXPECT_EQ(e.code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(e.retryable);
  EXPECT_FALSE(e.details.has_value());
  EXPECT_FALSE(e.request_id.has_value());
  return e.to_string();
}

TEST(PartitionKeyValidate, IdentityRule) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    PartitionKey key;
    std::string outcome;
  };
  // Lengths count bytes, not characters. 85 three-byte euro signs are 255 bytes and pass, but 86
  // are 258 bytes and fail. Control characters include DEL, the two-byte C1 range and NUL.
  // Invisible and separator code points outside those ranges pass.
  const Case cases[] = {
      {{"a", "p", std::nullopt}, "ok"},
      {{std::string(256, 'a'), "p", std::nullopt}, "ok"},
      {{std::string(257, 'a'), "p", std::nullopt}, "app_id must contain between 1 and 256 bytes"},
      {{repeat(euro, 85), "p", std::nullopt}, "ok"},
      {{repeat(euro, 86), "p", std::nullopt}, "app_id must contain between 1 and 256 bytes"},
      {{"", "p", std::nullopt}, "app_id must contain between 1 and 256 bytes"},
      {{"a", "", std::nullopt}, "principal_id must contain between 1 and 256 bytes"},
      {{"a", "p", ""}, "workspace_id must contain between 1 and 256 bytes"},
      {{"a", "p", "w"}, "ok"},
      {{"a\tb", "p", std::nullopt}, "app_id must not contain control characters"},
      {{"a", "p\n", std::nullopt}, "principal_id must not contain control characters"},
      {{"a", "p", "\x7F"}, "workspace_id must not contain control characters"},
      {{"a", "p", "w\xC2\x85"}, "workspace_id must not contain control characters"},  // NEL
      {{"a", "p", "w\xC2\x9F"}, "workspace_id must not contain control characters"},
      {{std::string("a\0b", 3), "p", std::nullopt}, "app_id must not contain control characters"},
      {{"a\xC2\xA0" "b", "p", std::nullopt}, "ok"},   // no-break space
      {{"a\xE2\x80\x8B" "b", "p", std::nullopt}, "ok"},  // zero-width space
      {{"a\xE2\x80\xA8" "b", "p", std::nullopt}, "ok"},  // line separator
      {{"a\xC2\xA0", "p", std::nullopt}, "ok"},
      // The first failing field only; the length test comes first.
      {{"", "\t", ""}, "app_id must contain between 1 and 256 bytes"},
      {{std::string(300, '\t'), "p", std::nullopt}, "app_id must contain between 1 and 256 bytes"},
      {{"a", "p", std::string(257, 'w')}, "workspace_id must contain between 1 and 256 bytes"},
      // Identities from the command line or the environment may be any bytes.
      {{"a\xFF", "p", std::nullopt}, "app_id must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    // workspace_id is optional, so only the two required ids are joined into the trace.
    SCOPED_TRACE(c.key.app_id + "|" + c.key.principal_id);
    EXPECT_EQ(outcome(c.key), c.outcome);
  }
}

TEST(PartitionKeyJson, ReadsWithoutValidatingAndWritesPretty) {
  // Reading accepts an empty app_id; only validate rejects it.
  auto r = from_json_text<PartitionKey>(R"({"app_id":"","principal_id":"p"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->validate().error().to_string(), "app_id must contain between 1 and 256 bytes");

  // A two-element array fills app_id and principal_id by position and leaves workspace_id unset.
  auto two = from_json_text<PartitionKey>(R"(["a","b"])");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (PartitionKey{"a", "b", std::nullopt}));
  EXPECT_EQ(to_json_pretty(PartitionKey{"a", "b", "w"}),
            "{\n  \"app_id\": \"a\",\n  \"principal_id\": \"b\",\n  \"workspace_id\": \"w\"\n}");
}

TEST(RequestMetaJson, ReadsFromHttpBodies) {
  auto r = from_http_body<RequestMeta>(
      R"({"request_id":"","deadline_unix_ms":null,"idempotency_key":"k","partition":["a","b"],"x":1})",
      Trailing::Refuse);
  ASSERT_TRUE(r.ok());
  // An empty request_id, a null deadline and the unknown field x are all accepted. The braced
  // values run request_id, idempotency key, deadline, then partition.
  EXPECT_EQ(*r, (RequestMeta{"", "k", std::nullopt, PartitionKey{"a", "b", std::nullopt}}));
}

}  // namespace
}  // namespace halvex::contract
