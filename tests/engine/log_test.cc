#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace vectordb {
namespace {

// Colour codes appear only when standard error is a terminal (a test run
// from a shell); the layout is compared without them.
std::string without_colours(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The engine's lines use spdlog's default logger and layout, without a logger
// name, and go to standard error only.
TEST(EngineLog, DefaultLoggerLinesOnStandardError) {
  spdlog::logger& log = engine_log();
  EXPECT_EQ(&log, spdlog::default_logger_raw());
  EXPECT_EQ(log.name(), "");
  EXPECT_EQ(log.level(), spdlog::level::info);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log.error("probe {}", 7);
  log.warn("probe {}", "w");
  log.debug("below the level");
  const std::string err = without_colours(::testing::internal::GetCapturedStderr());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
  EXPECT_TRUE(std::regex_match(err, std::regex(stamp + R"(\[error\] probe 7\n)" + stamp + R"(\[warning\] probe w\n)")))
      << err;
}

}  // namespace
}  // namespace vectordb
