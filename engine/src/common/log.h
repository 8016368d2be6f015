// The engine's log. Every engine line goes through spdlog's default logger;
// on first use that logger is replaced by one writing to standard error at
// level info, because the program's standard output may be a protocol channel.
#pragma once

#include <spdlog/spdlog.h>

namespace vectordb {

// The engine's logger (also installed as spdlog's default logger).
spdlog::logger& engine_logger();

}  // namespace vectordb
