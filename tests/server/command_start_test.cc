// How serve, mcp and doctor end when their start throws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/cli.h"
#include "support/failing_writes.h"
#include "support/scratch_dir.h"

namespace halvex::server {
namespace {

// `command` run over a fresh data directory (removed after) while every
// write of a partition's files throws.
Status run_throwing(const std::string& command) {
  testing::ScratchDir data;
  std::vector<std::string> args = {"halvex",     command,     "--app-id",        "app",          "--principal-id",
                                   "user",       "--data-dir", data.path(),      "--test-provider", "deterministic"};
  if (command == "serve") args.insert(args.end(), {"--bind", "127.0.0.1:0"});
  const testing::ThrowingCalls throwing("/partitions/", testing::ThrowingCalls::At::Write);
  return run(args);
}

// A throw while a command starts (here at a write of the partition's files,
// as a shortage of memory or a thread that cannot start throws) ends the
// program as any failure to start does: one line on stderr, "halvex: ", the
// words of a thrown failure and what was thrown, and status 1.
TEST(CommandStart, AThrowWhileACommandStartsEndsItWithOneLine) {
  // Each death test runs in a program of its own: a fork would keep the
  // worker pool's state without its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line = "halvex: internal error: " + std::string(testing::ThrowingCalls::kThrown) + "\n";
  for (const std::string command : {"serve", "mcp", "doctor"}) {
    SCOPED_TRACE(command);
    EXPECT_EXIT(
        {
          const Status started = run_throwing(command);
          if (!started.ok()) exit_failed(started.error());
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "(^|\n)" + line + "$");
  }
}

}  // namespace
}  // namespace halvex::server
