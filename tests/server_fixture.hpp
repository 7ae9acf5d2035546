// Helpers for the server tests: a sink that captures what the "tessel_mcp"
// logger writes, the answers' texts, and the compact alias lines of the registry.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "mcp/mcp.hpp"
#include "server/server.hpp"

namespace tessel::server::testing {

// Collects "<level> <message>" lines of the logger while it lives. Attach it
// before any thread logs and let it go after they all ended.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { core::logger().sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = core::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mu;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      std::lock_guard lock(lines_mu);
      lines.push_back(std::string(level.data(), level.size()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// A call handed over as the MCP layer does it: its work runs on a thread of its
// own, stopped when `stop` is; the future gives its reply.
inline std::future<mcp::CallReply> start(mcp::CallStart start, std::stop_token stop = {}) {
  if (auto* now = std::get_if<mcp::CallReply>(&start)) {
    std::promise<mcp::CallReply> done;
    done.set_value(std::move(*now));
    return done.get_future();
  }
  return std::async(std::launch::async, [work = std::get<mcp::CallWork>(std::move(start)), stop] {
    std::variant<mcp::CallReply, mcp::CallRest> ran = work(stop);
    if (auto* rest = std::get_if<mcp::CallRest>(&ran)) return (*rest)();
    return std::get<mcp::CallReply>(std::move(ran));
  });
}

// The answer of a call, waited for; what its handler does once the answer is
// written has run.
inline mcp::CallToolAnswer settle(mcp::CallStart call) {
  mcp::CallReply reply = start(std::move(call)).get();
  if (reply.after) reply.after();
  return std::move(reply.answer);
}

// The one text of an answer with that isError; fails the test for any other shape.
inline std::string only_text(const mcp::CallToolAnswer& answer, bool is_error) {
  const Json result = core::parse_json(mcp::result_text(answer));
  EXPECT_EQ(result["isError"], is_error) << result.dump();
  const Json& content = result["content"];
  EXPECT_EQ(content.size(), 1u) << result.dump();
  if (content.size() != 1) return "";
  EXPECT_EQ(content[0]["type"], "text");
  return content[0]["text"].get<std::string>();
}
inline std::string success_text(const mcp::CallToolAnswer& answer) {
  return only_text(answer, false);
}
inline std::string error_text(const mcp::CallToolAnswer& answer) { return only_text(answer, true); }

// The alias lines of the compact surface of the whole registry.
inline constexpr std::string_view COMPACT_ALIASES =
    "tessel_neighborhood \u2192 tessel_graph op=neighborhood; tessel_subgraph \u2192 tessel_graph "
    "op=subgraph; tessel_backlinks \u2192 tessel_graph op=backlinks; tessel_enrich \u2192 "
    "tessel_maintain op=enrich; tessel_resolve \u2192 tessel_maintain op=resolve; "
    "tessel_page_list \u2192 tessel_page_read op=list; tessel_page_get \u2192 tessel_page_read "
    "op=get; tessel_page_removed \u2192 tessel_page_read op=removed; tessel_page_create \u2192 "
    "tessel_page_edit op=create; tessel_page_append \u2192 tessel_page_edit op=append; "
    "tessel_page_update \u2192 tessel_page_edit op=update; tessel_page_insert \u2192 "
    "tessel_page_edit op=insert; tessel_page_move \u2192 tessel_page_edit op=move; "
    "tessel_page_rename \u2192 tessel_page_edit op=rename; tessel_page_meta \u2192 "
    "tessel_page_edit op=meta; tessel_page_restore \u2192 tessel_page_edit op=restore; "
    "tessel_canvas_list \u2192 tessel_canvas_read op=list; tessel_canvas_current \u2192 "
    "tessel_canvas_read op=current; tessel_canvas_use \u2192 tessel_canvas_read op=use; "
    "tessel_canvas_clear \u2192 tessel_canvas_erase op=clear; tessel_canvas_delete \u2192 "
    "tessel_canvas_erase op=delete; tessel_docs_refresh \u2192 tessel_docs_read op=refresh; "
    "tessel_doc_list \u2192 tessel_docs_read op=list; tessel_doc_get \u2192 tessel_docs_read "
    "op=get";

// The 24 member tools of the compact families: absent all, a compact surface has no family tool.
inline NameSet all_members() {
  return {
      "tessel_neighborhood",  "tessel_subgraph",       "tessel_backlinks",   "tessel_enrich",
      "tessel_resolve",       "tessel_page_list",      "tessel_page_get",    "tessel_page_removed",
      "tessel_page_create",   "tessel_page_append",    "tessel_page_update", "tessel_page_insert",
      "tessel_page_move",     "tessel_page_rename",    "tessel_page_meta",   "tessel_page_restore",
      "tessel_canvas_list",   "tessel_canvas_current", "tessel_canvas_use",  "tessel_canvas_clear",
      "tessel_canvas_delete", "tessel_docs_refresh",   "tessel_doc_list",    "tessel_doc_get"};
}

// Spins (without sleeping) until pred holds; false after many tries.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10'000'000; ++i) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

}  // namespace tessel::server::testing
