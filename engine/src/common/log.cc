#include "common/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace vectordb {

spdlog::logger& engine_log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    // Colours follow the terminal: none when standard error is not one.
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    // The empty name keeps the default layout free of a logger name.
    auto created = std::make_shared<spdlog::logger>("", sink);
    created->set_level(spdlog::level::info);
    spdlog::set_default_logger(created);
    return created;
  }();
  return *logger;
}

}  // namespace vectordb
