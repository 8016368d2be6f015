#include "common/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace vectordb {

spdlog::logger& engine_log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto created = std::make_shared<spdlog::logger>("vectordb", sink);
    created->set_level(spdlog::level::info);
    spdlog::set_default_logger(created);
    return created;
  }();
  return *logger;
}

}  // namespace vectordb
