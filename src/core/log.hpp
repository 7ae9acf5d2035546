// The one logger of the system, "tessel_mcp", writing to stderr only.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tessel::core {

// Created on first use; thread-safe; never writes to stdout.
spdlog::logger& logger();

}  // namespace tessel::core
