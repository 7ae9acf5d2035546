// Test harness of the MCP layer: an in-memory writer that records answer lines,
// events and counters to synchronise with handler threads, and a connection as
// serve() makes it. Every wait has a generous deadline so a fault fails instead
// of hanging.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "mcp/calls.hpp"
#include "mcp/session.hpp"

namespace tessel::mcp::testing {

inline constexpr auto DEADLINE = std::chrono::seconds(20);

// A flag one side sets and the other waits for.
class Event {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, DEADLINE, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Tells when the thread that marked it has ended: its thread-local copy goes
// as the thread exits, before a join of it returns.
struct ExitMark {
  std::atomic<bool>* ended = nullptr;
  ~ExitMark() {
    if (ended != nullptr) *ended = true;
  }
};
inline thread_local ExitMark exit_mark;

// Spins (yielding) until `done` holds: for states no event announces, such as
// a thread having joined a limiter's line.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records every line a session writes, and how many pieces it came in.
class Recorder {
 public:
  Writer writer() {
    return [this](std::string_view piece, bool line_ends) {
      std::lock_guard lock(m_);
      partial_ += piece;
      ++pieces_;
      if (!line_ends) return true;
      lines_.push_back(std::exchange(partial_, {}));
      pieces_per_line_.push_back(std::exchange(pieces_, 0));
      cv_.notify_all();
      return true;
    };
  }
  std::vector<std::size_t> pieces_per_line() {
    std::lock_guard lock(m_);
    return pieces_per_line_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // Waits until `n` lines were written, at most `within`.
  bool wait_lines(std::size_t n, std::chrono::milliseconds within = DEADLINE) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, within, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string partial_;
  std::size_t pieces_ = 0;
  std::vector<std::size_t> pieces_per_line_;
  std::vector<std::string> lines_;
};

// A connection as serve() makes it, over a writer of the test's: the call
// runner of the server's slots, and the session that dispatches to it. Going,
// it stops and joins every run.
struct Served {
  explicit Served(const Server& server, Writer writer, const ServeOptions& options = {})
      : calls(server.handlers().call_slots, std::move(writer), options), session(server, calls) {}
  CallRunner calls;
  Session session;
};

// A request line as a client writes it.
inline std::string request(const Json& id, std::string_view method, Json params = nullptr) {
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  return core::json_text(msg);
}

inline std::string notification(std::string_view method, Json params = nullptr) {
  Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  return core::json_text(msg);
}

inline std::string call(const Json& id, std::string_view tool, Json arguments = nullptr) {
  Json params = {{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  return request(id, "tools/call", std::move(params));
}

inline std::string result_line(const Json& id, const Json& result) {
  return core::json_text({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// The answer of a content list holding one text.
inline std::string text_result_line(const Json& id, std::string_view text) {
  return result_line(
      id, {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}});
}

}  // namespace tessel::mcp::testing
