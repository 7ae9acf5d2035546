// The "tessel_mcp" logger on stderr.
#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd_writer.hpp"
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

std::string dropped_notice(std::size_t count) {
  return "tessel-mcp: " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
         " dropped: stderr was full\n";
}

// base_sink holds its lock around sink_it_ and flush_.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    FdWriter& out = writer();
    if (!finish_pending(out)) {
      ++dropped_;
      return;
    }
    const std::string notice = dropped_ > 0 ? dropped_notice(dropped_) : std::string();
    std::string_view parts[2] = {notice, {line.data(), line.size()}};
    std::span<std::string_view> left(parts);
    if (notice.empty()) left = left.subspan(1);
    const std::optional<std::size_t> n = out.try_write(left);
    if (!n || *n == 0) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
    for (std::string_view rest : left) pending_ += rest;
  }

  void flush_() override {
    FdWriter& out = writer();
    const auto until = FdWriter::Clock::now() + detail::FLUSH_WAIT;
    while (!finish_pending(out))
      if (out.wait_writable(until) != FdWriter::Wait::writable) return;
  }

 private:
  // Writes what it can of the rest of a line taken in part: true once none is left.
  bool finish_pending(const FdWriter& out) {
    if (pending_.empty()) return true;
    std::string_view part = pending_;
    std::span<std::string_view> left(&part, 1);
    if (const std::optional<std::size_t> n = out.try_write(left))
      pending_.erase(0, *n);
    else
      pending_.clear();  // the descriptor failed: no more of the line goes out
    return pending_.empty();
  }

  // The writer of what the descriptor refers to now: made again when it was
  // pointed elsewhere (dup2), so the log follows stderr as it always has. The
  // rest of a line meant for the old one is dropped.
  FdWriter& writer() {
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    if (!out_ || !known || st.st_dev != dev_ || st.st_ino != ino_) {
      out_.emplace(fd_);
      dev_ = known ? st.st_dev : 0;
      ino_ = known ? st.st_ino : 0;
      pending_.clear();
    }
    return *out_;
  }

  int fd_;
  std::optional<FdWriter> out_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string pending_;
  std::size_t dropped_ = 0;
};

}  // namespace

namespace detail {

std::shared_ptr<spdlog::sinks::sink> descriptor_sink(int fd) {
  return std::make_shared<DescriptorSink>(fd);
}

}  // namespace detail

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto made = std::make_shared<CleanLogger>(NAME, detail::descriptor_sink(STDERR_FILENO));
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
