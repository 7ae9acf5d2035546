/*
 * Builds JSON-RPC answer lines and lets them out one at a time, on whichever sending thread finds
 * the output free. A sender that finds `writing_` set queues its line, and the thread holding that
 * flag empties the queue before clearing it, so `mutex_` is never held during a write. A streamed
 * tool result holds the same flag from its first piece to its line end, which keeps other lines
 * out of it. Its full size is worked out before the first piece leaves, while an error result can
 * still replace it. A batch gathers lines under its own lock and sends the joined line when its
 * last share ends.
 */
#include "mcp/writer.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "mcp/mcp.hpp"

namespace tessel::mcp {
namespace {

// Writes into `line` the answer line around a result: `write_result` appends the
// result's JSON text, and returns false when it stopped with the text unfinished.
template <class F>
requires std::invocable<F&, std::string&>
bool write_answer_with(std::string& line, const Json& id, F&& write_result) {
  // `assign` discards whatever `line` held, so the result callback sees exactly the head of the
  // answer before its own text.
  line.assign(R"({"jsonrpc": "2.0", "id": )");
  core::append_json_text(line, id);
  line += R"(, "result": )";
  if (!write_result(line)) return false;
  line.push_back('}');
  return true;
}

void run_after(AfterWrite& after) noexcept {
  if (!after) return;
  try {
    after();
  } catch (...) {
    // What follows an answer never takes the writer down.
  }
  // Emptied so that a second call does nothing: write_held passes the same variable here in its
  // loop and once more after it.
  after = nullptr;
}

// The error result of a tool call whose answer would make a line of `size`
// bytes, more than a host reads.
CallToolAnswer too_large(std::size_t size) {
  const auto count = [](std::size_t n) { return core::thousands(static_cast<std::int64_t>(n)); };
  const std::string message = "The result is too large to send: its answer would take " +
                              count(size) + " bytes, more than the " + count(MAX_ANSWER_LINE) +
                              " this server sends in one message so that every MCP host can "
                              "read it — narrow the request (a lower limit, a narrower query, "
                              "fewer or smaller items) and call again.";
  return JsonResult{.value = {{"error", {{"type", "ResultTooLarge"}, {"message", message}}}},
                    .isError = true};
}

std::string too_large_line(const Json& id, std::size_t size) {
  std::string line;
  write_answer_with(line, id, [&](std::string& out) {
    append_result_text(out, too_large(size));
    return true;
  });
  return line;
}

}  // namespace

// `result` goes in verbatim, so it must already be one complete JSON text.
void write_answer(std::string& line, const Json& id, std::string_view result) {
  write_answer_with(line, id, [&](std::string& out) {
    out += result;
    return true;
  });
}

std::string answer_line(const Json& id, std::string_view result) {
  std::string line;
  write_answer(line, id, result);
  return line;
}

std::string error_line(const Json* id, int code, std::string_view message) {
  Json out = {{"jsonrpc", "2.0"}};
  // A null pointer leaves the member out, while a pointer to a JSON null writes "id": null.
  if (id != nullptr) out["id"] = *id;
  out["error"] = {{"code", code}, {"message", message}};
  return core::json_text(out);
}

std::string failure_line(const Json& id, std::string_view method) noexcept {
  try {
    // Rethrows the exception in flight to sort it by type, so this may only be called from inside
    // a catch handler; with no exception being handled, `throw;` ends the process.
    throw;
  } catch (const InvalidParams& e) {
    return error_line(&id, INVALID_PARAMS, e.what());
  } catch (const std::exception& e) {
    core::logger().warn("request {} failed: {}", method, core::error_type_name(e));
  } catch (...) {
    core::logger().warn("request {} failed: {}", method, "unknown exception");
  }
  return error_line(&id, INTERNAL_ERROR, "Internal error");
}

void AnswerWriter::send(std::string line, AfterWrite after) noexcept {
  write_or_queue(line, &line, &after);
}

void AnswerWriter::send_view(std::string_view line) noexcept {
  write_or_queue(line, nullptr, nullptr);
}

// `line` is what gets written, and `owned`, when set, is the string behind it. An immediate write
// needs no copy because the caller's string outlives the call; a queued line must own its bytes,
// so it is moved from `owned` or copied from the view.
void AnswerWriter::write_or_queue(std::string_view line, std::string* owned,
                                  AfterWrite* after) noexcept {
  AfterWrite then = after ? std::move(*after) : nullptr;
  {
    core::MutexLock lock(mutex_);
    if (!closed_ && !broken_) {
      if (!writing_) {
        writing_ = true;
        // write_held gives up the mutex around writes but returns with it locked, as the MutexLock
        // here expects to unlock it.
        return write_held(line, std::move(then));
      }
      try {
        queued_.push_back({owned ? std::move(*owned) : std::string(line), std::move(then)});
        return;
      } catch (...) {
        core::logger().error("could not write an answer");
      }
    }
  }
  // Reached when the line was dropped, because the writer is closed or broken or queueing failed;
  // the lock is already released, so the callback may call send itself.
  run_after(then);
}

void AnswerWriter::write_held(std::string_view line, AfterWrite after) noexcept {
  // Declared outside the loop because `line` points into its string while that string is written.
  Queued next;
  while (!closed_ && !broken_) {
    if (line.empty()) {
      if (queued_.empty()) break;
      next = std::move(queued_.front());
      queued_.pop_front();
      line = next.line;
      after = std::move(next.after);
    }
    mutex_.unlock();
    const bool ok = write(line, true);
    // Runs unlocked with `writing_` still set, so a line sent from the callback is queued and
    // picked up by a later turn of this loop.
    run_after(after);
    mutex_.lock();
    if (!ok) broken_ = true;
    line = {};
  }
  // Left over only if the writer closed or broke. The lines are taken out under the lock, but
  // their callbacks run after it is released, so one that sends does not deadlock.
  std::deque<Queued> dropped = std::move(queued_);
  queued_.clear();
  writing_ = false;
  free_.notify_all();
  mutex_.unlock();
  run_after(after);
  for (Queued& q : dropped) run_after(q.after);
  mutex_.lock();
}

bool AnswerWriter::write(std::string_view piece, bool line_ends) noexcept {
  try {
    return write_(piece, line_ends);
  } catch (...) {
    // A Writer that throws counts as a failed write, and the callers then mark the writer broken.
    return false;
  }
}

bool AnswerWriter::take(const std::atomic<bool>& cancelled) {
  // The flag is read once, before the wait. On success `writing_` stays set after the lock goes,
  // and the caller has to release it through write_held, as `finish` does in call_line.
  if (cancelled) return false;
  core::MutexLock lock(mutex_);
  while (writing_ && !closed_ && !broken_) free_.wait(mutex_);
  if (closed_ || broken_) return false;
  writing_ = true;
  return true;
}

void AnswerWriter::close() noexcept {
  {
    core::MutexLock lock(mutex_);
    closed_ = true;
  }
  free_.notify_all();
}

std::optional<std::string> AnswerWriter::call_line(const Json& id, const CallToolAnswer& answer,
                                                   const std::atomic<bool>* stream,
                                                   std::size_t& size) {
  std::string line;
  std::size_t head = 0;  // the bytes of the line before the result
  bool over = false;
  bool holding = false;  // this thread holds the writer, the line begun
  size = 0;
  // Called once the line holds a piece: the whole line's size decides, before
  // any of it goes out, whether it goes out at all.
  const auto spill = [&](std::string& piece) {
    if (size == 0) {
      // With id 7 the head is 38 bytes, so a result of 300,000 bytes makes a line of 300,040.
      size = head + result_text_size(answer) + 2;  // the closing brace and the line feed
      if (size > MAX_ANSWER_LINE) return !(over = true);
    }
    if (stream == nullptr) return true;  // the line is kept whole
    if (!holding && !(holding = take(*stream))) return false;
    if (!write(piece, false)) return false;
    // Emptied once written, so `line` only ever holds what is still to go out.
    piece.clear();
    return true;
  };
  // Ends the streamed line with `tail` unless a write failed, and lets the writer go.
  const auto finish = [&](std::string_view tail, bool ok) {
    ok = ok && write(tail, true);
    core::MutexLock lock(mutex_);
    // Set before write_held, which then skips its loop and drops the queued lines instead of
    // writing them after a torn one.
    if (!ok) broken_ = true;
    write_held({}, nullptr);
  };
  bool whole = false;
  try {
    whole = write_answer_with(line, id, [&](std::string& out) {
      head = out.size();
      return append_result_text(out, answer, ANSWER_PIECE, spill);
    });
  } catch (...) {
    // The line begun is ended, so the lines after it still read.
    if (holding) finish({}, true);
    throw;
  }
  if (holding) {
    // Unfinished only when a piece could not be written.
    finish(whole ? std::string_view(line) : std::string_view(), whole);
    return std::nullopt;
  }
  // A result too short to reach `spill` has not been measured yet; the added byte is the line
  // feed.
  if (whole && size == 0) size = line.size() + 1;
  if (over || size > MAX_ANSWER_LINE) {
    core::logger().warn(
        "a tools/call answer of {} bytes is over the {}-byte limit: answered an "
        "error result instead",
        size, MAX_ANSWER_LINE);
    return too_large_line(id, size);
  }
  if (!whole) return std::nullopt;  // cancelled, or the writer closed first
  return line;
}

void Batch::expect() {
  core::MutexLock lock(mutex_);
  ++shares_;
}

void Batch::add(std::string line, const Json* call_id, AfterWrite after) {
  core::MutexLock lock(mutex_);
  answers_.push_back({std::move(line), call_id ? std::optional<Json>(*call_id) : std::nullopt});
  if (after) after_.push_back(std::move(after));
}

void Batch::done() noexcept {
  std::string all;
  std::vector<AfterWrite> after;
  try {
    core::MutexLock lock(mutex_);
    // Only the call that brings the count to zero goes on, so each expect() must come before the
    // done() that could otherwise be the last.
    if (--shares_ > 0) return;
    after = std::move(after_);
    if (answers_.empty()) {
      lock.unlock();
      for (AfterWrite& a : after) run_after(a);
      return;
    }
    // "[" and "]", ", " between answers, and the line feed.
    std::size_t size = 2 * answers_.size() + 1;
    for (const Answer& a : answers_) size += a.line.size();
    if (size > MAX_ANSWER_LINE) {
      std::vector<Answer*> calls;
      for (Answer& a : answers_) {
        if (a.call_id) calls.push_back(&a);
      }
      // Largest first, so that few results are lost: calls of 6 and 5 MiB exceed the 9 MiB limit
      // together, but replacing the first is enough and the second is kept.
      std::stable_sort(calls.begin(), calls.end(), [](const Answer* a, const Answer* b) {
        return a->line.size() > b->line.size();
      });
      for (Answer* a : calls) {
        if (size <= MAX_ANSWER_LINE) break;
        std::string smaller = too_large_line(*a->call_id, size);
        // The error text would not be shorter than this answer, and the remaining ones are no
        // longer than it, so replacing them is no use.
        if (smaller.size() >= a->line.size()) break;
        core::logger().warn(
            "a batch answer of {} bytes is over the {}-byte limit: a tools/call answer in it "
            "became an error result",
            size, MAX_ANSWER_LINE);
        size = size - a->line.size() + smaller.size();
        a->line = std::move(smaller);
      }
    }
    all.reserve(size);
    all += '[';
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (i > 0) all += ", ";
      all += answers_[i].line;
    }
    all += "]";
    answers_.clear();
  } catch (...) {
    core::logger().error("could not write an answer");
    // Leaving the try block released the batch's lock, so these callbacks run outside it, as they
    // do after a written batch.
    for (AfterWrite& a : after) run_after(a);
    return;
  }
  writer_.send(std::move(all), [after = std::move(after)]() mutable {
    for (AfterWrite& a : after) run_after(a);
  });
}

}  // namespace tessel::mcp
