// The dispatch of one MCP connection, apart from any I/O: lines in, answer
// lines out through a writer. The transports (mcp.hpp) drive it; tests and the
// fuzzer drive it directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "mcp/mcp.hpp"

namespace tessel::mcp {

class Session {
 public:
  // Gets each answer as one JSON text, ASCII only, in pieces: a tool result
  // over ANSWER_PIECE bytes comes in several, written as it is serialized, and
  // only the last piece of a line has `line_ends` (the line feed is the
  // writer's to add). It is called from the reader's thread and from tools/call
  // threads, never two at once, and the pieces of one line are never mixed with
  // another line. It returns false when the bytes could not be written; the
  // session then writes nothing more and broken() turns true.
  using Writer = std::function<bool(std::string_view piece, bool line_ends)>;
  static constexpr std::size_t ANSWER_PIECE = std::size_t{256} << 10;
  // The most bytes of one answer line, its line feed included. The official
  // SDK's stdio reader drops the connection when its buffer passes 10 MiB, and
  // the buffer may also hold the start of the next line: a margin of 1 MiB. A
  // tool result whose answer would make a line longer, alone or in a batch, is
  // answered with an error result that gives the size and asks for less; the
  // size is known before the first piece of a line goes out.
  static constexpr std::size_t MAX_ANSWER_LINE = std::size_t{9} << 20;

  // Takes the server's current answers and handlers. At most `max_waiting`
  // tools/call requests wait for a slot at once.
  Session(const Server& server, Writer writer, std::size_t max_waiting = MAX_WAITING_CALLS);
  // Closes with no grace (see close).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one incoming line (without its line feed). A blank line is ignored.
  // notifications/cancelled of a tools/call in flight answers nothing for it:
  // a waiting call leaves its line and never runs; a running one is asked to
  // stop through its slot's stop token (an engine request is cut off, and the
  // slot comes back when the run returns).
  void handle_line(std::string_view line);
  // Answers a line that went over the limit of `max_line` bytes: -32600.
  void handle_overlong(std::size_t max_line);
  // Waits up to `grace` for the tools/call requests in flight, then takes the
  // waiting ones out of their line, asks the running ones to stop, stops all
  // writing and returns how many were still in flight (abandoned; running ones
  // end on their own, and one blocked writing its answer is not waited for).
  // Later lines are ignored. Closing twice returns 0.
  std::size_t close(std::chrono::milliseconds grace);
  // A write failed.
  bool broken() const;
  // tools/call requests not answered yet, waiting ones included.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessel::mcp
