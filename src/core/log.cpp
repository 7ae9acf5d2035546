// The "tessel_mcp" logger on stderr.
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

namespace tessel::core {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    if (auto existing = spdlog::get("tessel_mcp")) return existing;
    auto made = std::make_shared<spdlog::logger>("tessel_mcp",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_level(spdlog::level::info);
    made->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    spdlog::register_logger(made);
    return made;
  }();
  return *instance;
}

}  // namespace tessel::core
