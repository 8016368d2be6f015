#include "common/log.h"

#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace vectordb {

spdlog::logger& engine_logger() {
  // The shared pointer is kept here too so that a later replacement of the
  // default logger cannot leave this reference dangling.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("", std::move(sink));
    made->set_level(spdlog::level::info);
    spdlog::set_default_logger(made);
    return made;
  }();
  return *logger;
}

}  // namespace vectordb
