// The answers of one connection on their way out: the JSON-RPC answer lines, the
// writer that lets one line out at a time, from the reader and from tool-call
// workers alike, and the batch that is written as one line. No line goes out
// that a host cannot read: a tool result that would make one too long is
// answered with an error result instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/mutex.hpp"
#include "mcp/protocol.hpp"

namespace tessel::mcp {

// Gets each answer as one JSON text, ASCII only, in pieces: a tool result over
// ANSWER_PIECE bytes comes in several, written as it is serialized, and only
// the last piece of a line has `line_ends` (the line feed is the writer's to
// add). It is called from the reader's thread and from tools/call threads,
// never two at once, and the pieces of one line are never mixed with another
// line. It returns false when the bytes could not be written; nothing more is
// written then.
using Writer = std::function<bool(std::string_view piece, bool line_ends)>;
// What runs once a line is written, or was dropped: a handler's word on the
// call it answers, so that it never comes before the answer.
using AfterWrite = std::function<void()>;

inline constexpr std::size_t ANSWER_PIECE = std::size_t{256} << 10;
// The most bytes of one answer line, its line feed included. The official
// SDK's stdio reader drops the connection when its buffer passes 10 MiB, and
// the buffer may also hold the start of the next line: a margin of 1 MiB. A
// tool result whose answer would make a line longer, alone or in a batch, is
// answered with an error result that gives the size and asks for less; the
// size is known before the first piece of a line goes out.
inline constexpr std::size_t MAX_ANSWER_LINE = std::size_t{9} << 20;

// {"jsonrpc": "2.0", "id": <id>, "result": <result>}, written into `line`.
void write_answer(std::string& line, const Json& id, std::string_view result);
std::string answer_line(const Json& id, std::string_view result);
// An error answer; without a usable id (null) it carries none.
std::string error_line(const Json* id, int code, std::string_view message);
// The answer of a request that ended with the exception being handled:
// -32602 with the message of an InvalidParams, else -32603 "Internal error"
// with only the type logged.
std::string failure_line(const Json& id, std::string_view method) noexcept;

class AnswerWriter {
 public:
  explicit AnswerWriter(Writer write) : write_(std::move(write)) {}
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // Writes the line now, or leaves it to the thread writing, which writes it
  // next. `after` runs once the line is written, or dropped, on the thread that
  // wrote it and outside the writer's lock. Nobody but a streamed answer waits
  // for a write stuck on a peer that stopped reading, so the reader still sees
  // the end of input.
  void send(std::string line, AfterWrite after = {}) noexcept;
  // The same for a line the caller keeps: copied only when it has to wait.
  void send_view(std::string_view line) noexcept;

  // The answer line of a tool call's answer, or none when it went out in
  // pieces as it was written (or was dropped on the way). Only with `stream`,
  // the flag that the call was cancelled, does a line longer than ANSWER_PIECE
  // go out in pieces, and only if that flag is not set by the time its first
  // piece is ready. A line over MAX_ANSWER_LINE becomes the too-large error
  // answer; `size` is set to the result's line size either way.
  std::optional<std::string> call_line(const Json& id, const CallToolAnswer& answer,
                                       const std::atomic<bool>* stream, std::size_t& size);

  // Writes nothing more from now on; lines left to write are dropped.
  void close() noexcept;
  // A write failed; nothing more is written.
  bool broken() const noexcept { return broken_; }

 private:
  struct Queued {
    std::string line;
    AfterWrite after;
  };
  void write_or_queue(std::string_view line, std::string* owned, AfterWrite* after) noexcept;
  // Holding the writer (`writing_`, with mutex_ held, which it lets go of
  // around each write): writes `line` unless it is empty, then the lines
  // queued meanwhile, then lets the writer go.
  void write_held(std::string_view line, AfterWrite after) noexcept TESSEL_REQUIRES(mutex_);
  bool write(std::string_view piece, bool line_ends) noexcept;
  // Waits for the writer and holds it: false when `cancelled` is set or the
  // writer closed or broke first.
  bool take(const std::atomic<bool>& cancelled) TESSEL_EXCLUDES(mutex_);

  Writer write_;
  core::Mutex mutex_;
  core::CondVar free_;
  bool writing_ TESSEL_GUARDED_BY(mutex_) = false;       // a thread is writing
  std::deque<Queued> queued_ TESSEL_GUARDED_BY(mutex_);  // lines it writes next
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
};

// The answers of one JSON-RPC batch, written as one line once the last is in.
// The reader holds one share while it reads the batch, and each call that
// answers later one more. The line stays within MAX_ANSWER_LINE: while it
// would not, the largest tools/call answer in it becomes the too-large error
// result (which gives the size the batch line would take).
class Batch {
 public:
  explicit Batch(AnswerWriter& writer) : writer_(writer) {}

  // One share more: a call that answers later.
  void expect();
  // An answer of the batch; `call_id` is set for a tools/call answer.
  void add(std::string line, const Json* call_id = nullptr, AfterWrite after = {});
  // A share ends; the last one writes the batch (nothing when no answer came).
  void done() noexcept;

 private:
  struct Answer {
    std::string line;
    std::optional<Json> call_id;
  };
  AnswerWriter& writer_;
  core::Mutex mutex_;
  std::vector<Answer> answers_ TESSEL_GUARDED_BY(mutex_);
  std::vector<AfterWrite> after_ TESSEL_GUARDED_BY(mutex_);
  std::size_t shares_ TESSEL_GUARDED_BY(mutex_) = 1;
};

}  // namespace tessel::mcp
