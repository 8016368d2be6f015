// The MCP request loop over pipes: what handling a request throws, such as
// a shortage of memory met parsing or answering a large `remember`, is
// answered as internal and the loop goes on. The shortage is a throw laid
// into the loop's step (a real one cannot be had under the sanitizers,
// whose allocator ends the process instead of throwing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <string>

#include "contract/json.h"
#include "runtime/runtime.h"
#include "server/mcp.h"
#include "support/scratch_dir.h"

namespace halvex::server::mcp {
namespace {

using contract::Value;

std::string remember(int id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"remember","arguments":{"messages":")" + text + "\"}}}\n";
}

TEST(McpLoop, ARequestWhoseHandlingThrowsIsAnsweredInternalAndTheLoopGoesOn) {
  testing::ScratchDir data;
  const contract::PartitionKey key{"app", "user", std::nullopt};
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_providers(data.path() + "/data", key, ProviderBundle::deterministic());
  ASSERT_TRUE(store.ok()) << store.error();
  auto started = ContextRuntime::initialize(std::move(store).value());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const std::shared_ptr<ContextRuntime> rt = std::move(started).value();

  // Where a line's handling throws: before its id is read (as its parse
  // would), or once it was handled (as making its answer would).
  enum class Throws { Never, BeforeItsId, AfterIt };
  const struct {
    std::string line;
    Throws throws;
  } lines[] = {
      {remember(1, "too large to be parsed"), Throws::BeforeItsId},
      {remember(2, "too large to be answered"), Throws::AfterIt},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n", Throws::AfterIt},
      {remember(3, "use tabs"), Throws::Never},
  };
  std::string input;
  for (const auto& l : lines) input += l.line;
  const LineHandler handle = [&](std::string_view line, Asker& asker) -> std::optional<std::string> {
    Throws throws = Throws::Never;
    for (const auto& l : lines) {
      if (l.line == std::string(line) + "\n") throws = l.throws;
    }
    if (throws == Throws::BeforeItsId) throw std::bad_alloc();
    std::optional<std::string> answer = handle_line(*rt, key, line, &asker);
    if (throws == Throws::AfterIt) throw std::bad_alloc();
    return answer;
  };
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  const std::string answers = data.path() + "/answers";
  const int out = ::open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ::testing::internal::CaptureStderr();
  const Status served = serve_lines(in[0], out, handle);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::close(in[0]);
  ::close(out);
  ASSERT_TRUE(served.ok()) << served.error();

  const RuntimeError failure = runtime::thrown_failure("std::bad_alloc", std::nullopt);
  const auto rpc_error = [&](Value id) {
    return contract::to_json_compact(Value::object(
        {{"error", Value::object({{"code", Value(int64_t{-32603})}, {"message", failure.message}})},
         {"id", std::move(id)},
         {"jsonrpc", "2.0"}}));
  };
  const std::string tool_failure = contract::to_json_compact(Value::object(
      {{"id", Value(int64_t{2})},
       {"jsonrpc", "2.0"},
       {"result", Value::object({{"content", Value::array({Value::object(
                                                {{"text", contract::to_json_compact(failure.to_envelope())},
                                                 {"type", "text"}})})},
                                 {"isError", true}})}}));
  auto listed = rt->list_memories(contract::RequestMeta{"req-1", std::nullopt, std::nullopt, key});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // The one answered after the throw, and the one handled before its
  // answer could be made.
  ASSERT_EQ(listed->size(), 2u);
  std::string stored;
  for (const auto& m : listed.value()) {
    if (m.content == "use tabs") stored = m.memory_id;
  }
  ASSERT_FALSE(stored.empty());
  const std::string remembered = contract::to_json_compact(Value::object(
      {{"id", Value(int64_t{3})},
       {"jsonrpc", "2.0"},
       {"result", text_result(Value::object({{"memory_ids", Value::array({Value(stored)})},
                                             {"stored", Value(uint64_t{1})}}))}}));
  EXPECT_EQ(testing::read_file(answers),
            rpc_error(Value()) + "\n" + tool_failure + "\n" + rpc_error(Value("p")) + "\n" + remembered + "\n");
  const std::string line = std::string(kRequestThrewLog) + failure.message + "\n";
  EXPECT_EQ(log, line + line + line);
}

}  // namespace
}  // namespace halvex::server::mcp
