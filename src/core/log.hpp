// The one logger of the system, "tessel_mcp", writing to stderr only.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

namespace tessel::core {

// Created on first use; thread-safe; never writes to stdout. Every sink gets
// each message with the registered secrets removed and control characters
// escaped as in quote(), so it stays one line: a value "a\nb" is logged as a\nb.
// Logging never blocks: a line stderr cannot take now is dropped (see
// detail::descriptor_sink).
spdlog::logger& logger();

namespace detail {

// How long a flush waits for stderr to take the rest of a line it took in part.
inline constexpr std::chrono::milliseconds FLUSH_WAIT{200};

// The logger's sink: writes each formatted line to `fd` without blocking. A line
// the descriptor takes nothing of now is dropped; when lines were dropped, the
// next line that goes out is preceded by one that says how many, e.g.
// "tessel-mcp: 12 log lines dropped: stderr was full". The rest of a line the
// descriptor took in part goes out before anything else, and lines that come
// meanwhile are dropped. `fd` stays the caller's and must outlive the sink.
std::shared_ptr<spdlog::sinks::sink> descriptor_sink(int fd);

}  // namespace detail
}  // namespace tessel::core
