// The "tessel_mcp" logger on stderr.
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <string>

#include "core/internal.hpp"
#include "core/secrets.hpp"

namespace tessel::core {
namespace {

constexpr const char* NAME = "tessel_mcp";

// Cleans every message once, before any sink sees it: logged values come from
// the host and the engine, so secrets are removed and control characters
// escaped; a tool name holding "\n" cannot start a forged line.
class CleanLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text;
    detail::append_escaped(text, redact_secrets({msg.payload.data(), msg.payload.size()}), 0);
    spdlog::details::log_msg clean = msg;
    clean.payload = spdlog::string_view_t(text.data(), text.size());
    spdlog::logger::sink_it_(clean);
  }
};

}  // namespace

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto made =
        std::make_shared<CleanLogger>(NAME, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_level(spdlog::level::info);
    made->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    // Ours replaces any other logger of the name, so no line escapes the cleaning.
    spdlog::drop(NAME);
    spdlog::register_logger(made);
    return std::shared_ptr<spdlog::logger>(made);
  }();
  return *instance;
}

}  // namespace tessel::core
