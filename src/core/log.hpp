// The one logger of the system, "tessel_mcp", writing to stderr only.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tessel::core {

// Created on first use; thread-safe; never writes to stdout. Every sink gets
// each message with the registered secrets removed and control characters
// escaped as in quote(), so it stays one line: a value "a\nb" is logged as a\nb.
spdlog::logger& logger();

}  // namespace tessel::core
