// tools/call: resolution, the grammar answer, the tool run under the limiter,
// compact tagging and respelling, error answers and the warning.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "mcp_harness.hpp"
#include "server_fixture.hpp"
#include "support/fake_client.hpp"

namespace tessel::server {
namespace {

using detail::connect;
using tessel::testing::FakeClient;
using testing::error_text;
using testing::LogCapture;
using testing::success_text;

// The error answer's text for a failure on this connection: map_error's payload,
// respelled on the compact profile.
std::string error_answer(const std::exception& e, const detail::Connection& c) {
  // The expected text goes through the same map_error and respell_guidance as a real answer, so a
  // test using this checks which exception was reported and on which profile, not the wording of
  // the payload.
  Json err = runtime::map_error(e);
  if (c.compact) err = surfaces::respell_guidance(std::move(err), c.derived.disp);
  return core::json_text(Json{{"error", std::move(err)}});
}

// The answer of one call on that connection, waited for.
mcp::CallToolAnswer call_on(const std::shared_ptr<detail::Connection>& c, const std::string& name,
                            const std::optional<Json>& arguments) {
  // settle runs the work on a thread of its own, waits for the reply and then runs its after step.
  // A failed call's warning is therefore already in the log when this returns, and tests can read
  // log.lines() straight away.
  return testing::settle(detail::call_tool(*c, name, arguments));
}

// The connection context of a server with these options over a fresh fake client.
struct CallTest : ::testing::Test {
  // Records the calls of the whole test, so calls() grows with each call on any connection made
  // from it. Tests that loop over cases either take a new FakeClient per case or look at
  // calls().back().
  FakeClient client;
  std::shared_ptr<detail::Connection> conn(const ServerOptions& options = {}) {
    return connect(client, options);
  }
  // The script's engine request sets `requesting`, then ends only when the
  // thread's stop asks, as the engine client's does.
  void stop_only(std::promise<void>& requesting) {
    // Holds the promise by reference, so the caller's `requesting` must outlive the call. The
    // script can run once per promise, since a second set_value on the same one throws.
    client.script().call_tool = [&requesting](const std::string&, const Json&,
                                              const Json&) -> Json {
      std::promise<void> stopped;
      // Declared after `stopped` so that it is destroyed first: its destructor waits for a
      // callback still running on another thread, which keeps the promise alive through set_value.
      // If the stop was already requested, the callback runs right here, so an early stop is not
      // lost.
      const std::stop_callback on_stop(engine::current_stop(), [&] { stopped.set_value(); });
      requesting.set_value();
      stopped.get_future().wait();
      throw engine::Cancelled("POST /v1/tools/tessel_search: stopped after it was sent",
                              std::nullopt, true);
    };
  }
  // The script answers every call with `result`.
  void answer(Json result) {
    // Captures a copy, so the script stays valid after the argument is gone. Calling answer again
    // replaces the script for later calls, on connections that are already open too.
    client.script().call_tool = [result](const std::string&, const Json&, const Json&) {
      return result;
    };
  }
};

TEST_F(CallTest, NoArgumentsAndEmptyArgumentsReachTheToolAsAnEmptyObject) {
  answer({{"hits", Json::array()}});
  // strict and key are set away from their defaults so that their way into the call's context
  // shows in the comparison below.
  auto c = conn({.strict = true, .key = Json{{"role", "reader"}}});
  EXPECT_EQ(success_text(call_on(c, "tessel_usage", std::nullopt)), R"j({"hits": []})j");
  EXPECT_EQ(success_text(call_on(c, "tessel_usage", Json::object())), R"j({"hits": []})j");
  const auto calls = client.calls();
  // ASSERT rather than EXPECT, because the indexing below needs both calls to be there.
  ASSERT_EQ(calls.size(), 2u);
  // Compared as one whole object, so a context field that is added, dropped or renamed fails here
  // as well as a wrong value.
  const Json expected = {{"name", "tessel_usage"},
                         {"arguments", Json::object()},
                         {"context",
                          {{"readonly", false},
                           {"strict", true},
                           {"profile", "full"},
                           {"key", {{"role", "reader"}}},
                           {"aliases", ""},
                           {"docs_tool", false}}}};
  EXPECT_EQ(calls[0].args, expected);
  EXPECT_EQ(calls[1].args, expected);
}

TEST_F(CallTest, CompactRunsGetTheProfileAndTheAliasLines) {
  answer(Json::object());
  auto c = conn({.profile = "compact"});
  // The text is not needed, but success_text still fails the test if the answer is an error or has
  // more than one content part.
  success_text(call_on(c, "tessel_search", Json{{"query", "q"}}));
  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["context"]["profile"], "compact");
  EXPECT_EQ(calls[0].args["context"]["aliases"], testing::COMPACT_ALIASES);
}

TEST_F(CallTest, GrammarRequestIsAnsweredWithoutRunningATool) {
  LogCapture log;
  auto c = conn({.profile = "compact"});
  // The spaces around the op are deliberate: the request must still be taken as a grammar request
  // and not as an unknown op.
  const std::string text = success_text(call_on(c, "tessel_page_read", Json{{"op", " grammar "}}));
  // Assembled by hand instead of through json_text, so the exact spacing and quoting of the answer
  // are pinned down.
  EXPECT_EQ(text, "{\"grammar\": " + core::json_quote(surfaces::PAGE_GRAMMAR()) + "}");
  // Where char is signed, the bytes of a non-ASCII UTF-8 sequence are negative, so ch > 0 holds
  // just for ASCII bytes other than NUL.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch > 0; }))
      << "non-ASCII left unescaped";
  // Parsing undoes the escapes, which shows that escaping lost nothing of the grammar text.
  EXPECT_EQ(core::parse_json(text), (Json{{"grammar", surfaces::PAGE_GRAMMAR()}}));
  EXPECT_TRUE(client.calls().empty());
  EXPECT_TRUE(log.lines().empty());
  // Answered at once: there is no work to wait for a slot.
  EXPECT_TRUE(std::holds_alternative<mcp::CallReply>(
      detail::call_tool(*c, "tessel_page_read", Json{{"op", "grammar"}})));
}

TEST_F(CallTest, RefusedCallRunsNoToolAndWarnsWithTheCalledName) {
  struct Case {
    std::string_view name;
    std::string profile;
    std::string tool;
    Json args;
    std::string sentence;  // of the ToolInputError, as the agent reads it
    std::string warning;
  };
  // The first case calls a member directly and the second calls the family with an op, so together
  // they show that the warning and the answer use the name the caller sent. In the last case the
  // null args arrive as an optional holding a JSON null, which differs from no arguments at all.
  const std::vector<Case> cases = {
      {"member called directly on compact keeps the name it was called by",
       "compact",
       "tessel_page_get",
       {{"page_id", "p1"}},
       "tessel_page_get is not a tool on this surface (compact): call tessel_page_read with "
       "op='get'.",
       "warning tool tessel_page_get failed: ToolInputError"},
      {"family call without its required argument",
       "compact",
       "tessel_page_read",
       {{"op", "get"}},
       "tessel_page_read op='get' requires page_id. Ops: 'list'; 'get' requires page_id; "
       "'removed' requires page_id",
       "warning tool tessel_page_read failed: ToolInputError"},
      {"unknown tool on lean", "lean", "tessel_bogus", nullptr,
       "unknown tool 'tessel_bogus' on this surface; valid: tessel_answer, tessel_context, "
       "tessel_learn, tessel_remember, tessel_search, tessel_usage",
       "warning tool tessel_bogus failed: ToolInputError"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Client and log are new for each case, so the empty call list and the single warning belong
    // to this case alone.
    FakeClient fresh;
    LogCapture log;
    auto c = connect(fresh, {.profile = k.profile});
    // The payload holds type and message and nothing else; a further field in the error object
    // would change the text and fail.
    EXPECT_EQ(
        error_text(call_on(c, k.tool, k.args)),
        core::json_text(Json{{"error", {{"type", "ToolInputError"}, {"message", k.sentence}}}}));
    EXPECT_TRUE(fresh.calls().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{k.warning});
  }
}

TEST_F(CallTest, AStoppedRunEndsItsEngineRequestAndPassesTheCancellationOnUnlogged) {
  std::promise<void> requesting;
  stop_only(requesting);
  LogCapture log;
  auto c = conn();
  std::stop_source stop;
  // The token reaches the work as its argument, and the script sees the same stop through
  // engine::current_stop().
  auto answer =
      testing::start(detail::call_tool(*c, "tessel_search", Json::object()), stop.get_token());
  // Waits until the call is inside its engine request. Without this the stop could come before the
  // request began, and the test would not show that a running request is ended.
  requesting.get_future().wait();
  stop.request_stop();
  // The exception travels through the future instead of becoming an error answer, so there is no
  // reply whose after step could log a warning.
  EXPECT_THROW(answer.get(), engine::Cancelled);
  EXPECT_TRUE(log.lines().empty());
}

// The connection's serving ends a running call: it is stopped, its engine
// request cut off, and it is joined before the serving is over; nothing is
// answered or logged.
TEST_F(CallTest, TheEndOfServingStopsARunningCallAndJoinsIt) {
  std::promise<void> requesting;
  // Declared outside the serving scope, like the promise and the recorder, because the worker uses
  // it until it is joined.
  std::atomic<bool> ended{false};
  client.script().call_tool = [&](const std::string&, const Json&, const Json&) -> Json {
    std::promise<void> stopped;
    const std::stop_callback on_stop(engine::current_stop(), [&] { stopped.set_value(); });
    requesting.set_value();
    stopped.get_future().wait();
    ended = true;
    throw engine::Cancelled("POST /v1/tools/tessel_search: stopped after it was sent", std::nullopt,
                            true);
  };
  LogCapture log;
  // Server and recorder come before Served, so they are destroyed after the serving that uses
  // them.
  const mcp::Server server = build_server(client);
  mcp::testing::Recorder recorder;
  {
    mcp::testing::Served served(server, recorder.writer());
    served.session.handle_line(mcp::testing::call(1, "tessel_search", {{"query", "q"}}));
    requesting.get_future().wait();
    // close returns how many calls were still running when its waiting time ran out. With no time
    // given and a script that ends only on a stop, that is exactly this one call; compare the 0
    // expected after a close that waits up to DEADLINE.
    EXPECT_EQ(served.calls.close(std::chrono::milliseconds(0)), 1u);
  }
  // The script sets this after its wait ended, so true here means the stop reached the request and
  // the worker got past it before the scope was left.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(recorder.lines().empty());
  EXPECT_TRUE(log.lines().empty());
}

// A failed call's warning is logged once its answer is written, never before:
// as the answer line goes out, the log holds no word of its call.
TEST_F(CallTest, AFailedCallsWarningFollowsItsAnswer) {
  client.script().call_tool = [](const std::string&, const Json&, const Json&) -> Json {
    throw engine::ReadTimeout("read timed out after 30s");
  };
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    std::string warning;
  };
  // One case for each route to a failure: the unknown tool is refused without reaching the engine,
  // while the search gets as far as the script and fails there. The order of answer and warning
  // must hold on both.
  const std::vector<Case> cases = {
      {"refused on the reader", "tessel_bogus", Json::object(),
       "warning tool tessel_bogus failed: ToolInputError"},
      {"failed on a worker",
       "tessel_search",
       {{"query", "q"}},
       "warning tool tessel_search failed: ReadTimeout"},
  };
  const mcp::Server server = build_server(client);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Attached before Served exists and detached after it is gone, as LogCapture requires: no
    // thread of the serving may log while the sink list changes.
    LogCapture log;
    std::vector<std::size_t> logged_before;  // log lines as each answer line was written
    // The writer can be handed a line in pieces, so the log is measured only at the piece that
    // ends the line.
    mcp::testing::Served served(server, [&](std::string_view, bool line_ends) {
      if (line_ends) logged_before.push_back(log.lines().size());
      return true;
    });
    served.session.handle_line(mcp::testing::call(1, k.tool, k.args));
    // Besides finishing the call, this gives its after step time to run; reading the log earlier
    // could miss the warning.
    EXPECT_EQ(served.calls.close(mcp::testing::DEADLINE), 0u);
    // A vector with the single element 0: one answer line went out, and the log held zero lines at
    // that moment. A warning logged too early would give {1}, and a second answer line would give
    // two elements.
    EXPECT_EQ(logged_before, std::vector<std::size_t>{0});
    EXPECT_EQ(log.lines(), std::vector<std::string>{k.warning});
  }
}

TEST_F(CallTest, EngineFailureOfAFamilyCallLogsTheFamilyName) {
  client.script().call_tool = [](const std::string&, const Json&, const Json&) -> Json {
    throw engine::ReadTimeout("read timed out after 30s");
  };
  const Json args = {{"title", "T"}, {"blocks", Json::array()}};
  LogCapture log;
  auto c = conn({.profile = "compact"});
  std::string expected;
  // Runs the member tool directly with the connection's own run context to get the exception a
  // family call should report. If nothing were thrown, `expected` would stay empty and the
  // comparison below would fail.
  try {
    FakeClient direct;
    // A separate client takes a copy of the script, so this reference run does not count among
    // client.calls() below.
    direct.script() = client.script();
    runtime::run_tool("tessel_page_create", direct, args, c->run);
  } catch (const std::exception& e) {
    expected = error_answer(e, *c);
  }
  // The family call is the member's arguments plus op. Resolution must take op out again, which is
  // why the engine is expected to receive `args` without it.
  Json call = args;
  call["op"] = "create";
  EXPECT_EQ(error_text(call_on(c, "tessel_page_edit", call)), expected);
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_EQ(client.calls()[0].args["name"], "tessel_page_create");
  EXPECT_EQ(client.calls()[0].args["arguments"], args);
  // The engine got tessel_page_create, yet the log names tessel_page_edit, the tool the caller
  // used.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning tool tessel_page_edit failed: ReadTimeout"});
}

// The read a write's timeout names is a call the compact surface offers.
TEST_F(CallTest, ACompactWriteThatTimedOutNamesTheFamilyCallThatReadsItBack) {
  // The request carried by the error supplies the details of the message: the 5.0 read timeout
  // becomes the \"5 s budget\", and the POST is reported as a write that may have been applied.
  const engine::Request post{.method = "POST", .path = "/v1/x", .timeout = {.read = 5.0}};
  client.script().call_tool = [&](const std::string&, const Json&, const Json&) -> Json {
    throw engine::ReadTimeout("timed out", post);
  };
  auto c = conn({.profile = "compact"});
  const Json answer = Json::parse(error_text(call_on(
      c, "tessel_page_edit",
      Json{{"op", "append"}, {"page_id", "p1"}, {"blocks", Json::array()}, {"canvas", "Work"}})));
  // The suggested read repeats the page_id and canvas of the failed call, so that it looks at the
  // same page, but leaves out blocks, which only the write needs.
  EXPECT_EQ(answer["error"]["message"],
            "tessel_page_edit(op='append') timed out in the read phase (5 s budget): the engine "
            "did not answer in time after receiving the request. The engine received this write "
            "and may have APPLIED it. Check before retrying: tessel_page_read(op='get')("
            "page_id='p1', canvas='Work') — a blind retry can apply it twice.");
}

TEST_F(CallTest, CompactFamilyResultIsTaggedThenRespelled) {
  answer({{"title", "T"},
          {"next_call", {{"tool", "tessel_page_get"}, {"arguments", {{"page_id", "p2"}}}}},
          {"warning", "tessel_page_get saw tessel_page_list"},
          {"note", "see tessel_doc_get"},
          {"body", "keeps tessel_page_get"}});
  // limit is not an argument of op='get', so this one call covers both the rewriting of names and
  // the note about ignored arguments.
  auto c = conn({.profile = "compact"});
  const std::string text = success_text(
      call_on(c, "tessel_page_read", Json{{"op", "get"}, {"page_id", "p1"}, {"limit", 5}}));
  // The order of the two steps shows in the warning: tagging replaces the called member,
  // tessel_page_get, and respelling then replaces the other name, tessel_page_list. op and _notes
  // come last because tagging appends them to the result, and body keeps its tool name because it
  // is content and not guidance.
  EXPECT_EQ(
      text,
      R"j({"title": "T", "next_call": {"tool": "tessel_page_read", "arguments": {"op": "get", "page_id": "p2"}}, )j"
      R"j("warning": "tessel_page_read(op='get') saw tessel_page_read(op='list')", )j"
      R"j("note": "see tessel_docs_read(op='get')", "body": "keeps tessel_page_get", "op": "get", )j"
      R"j("_notes": {"ignored_arguments": "op='get' does not take limit; they were NOT applied (another op of this tool takes them)"}})j");
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_EQ(client.calls()[0].args["name"], "tessel_page_get");
  // op is gone, but limit is still sent on to the engine: the note in the answer reports the
  // ignored argument, it does not filter it.
  EXPECT_EQ(client.calls()[0].args["arguments"], (Json{{"page_id", "p1"}, {"limit", 5}}));
}

TEST_F(CallTest, CompactUntaggedResultsAreStillRespelled) {
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    Json result;
    std::string text;
  };
  // Tagging needs an object to put op into, so a text, a list or a number from a family call gets
  // no op. Strings in such results are still respelled, also inside a list: {\"tessel_page_get\",
  // 1} becomes [\"tessel_page_read(op='get')\", 1].
  const std::vector<Case> cases = {
      {"plain tool object",
       "tessel_search",
       {{"query", "q"}},
       {{"note", "then tessel_page_get"}},
       R"j({"note": "then tessel_page_read(op='get')"})j"},
      {"family call returning a text",
       "tessel_page_read",
       {{"op", "list"}},
       "use tessel_page_get",
       R"j("use tessel_page_read(op='get')")j"},
      {"family call returning a list",
       "tessel_page_read",
       {{"op", "list"}},
       {"tessel_page_get", 1},
       R"j(["tessel_page_read(op='get')", 1])j"},
      {"family call returning a number", "tessel_page_read", {{"op", "list"}}, 7, "7"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    answer(k.result);
    auto c = conn({.profile = "compact"});
    EXPECT_EQ(success_text(call_on(c, k.tool, k.args)), k.text);
  }
}

TEST_F(CallTest, FullAndLeanAnswerTheResultUnchanged) {
  // Holds just what the compact profile would change: a tool name in guidance, a next_call naming
  // a member, and an op that tagging would overwrite.
  const Json result = {{"note", "see tessel_page_get"},
                       {"next_call", {{"tool", "tessel_page_get"}, {"arguments", Json::object()}}},
                       {"op", "kept"}};
  answer(result);
  for (const std::string profile : {"full", "lean"}) {
    SCOPED_TRACE(profile);
    auto c = conn({.profile = profile});
    EXPECT_EQ(success_text(call_on(c, "tessel_search", Json{{"query", "q"}})),
              core::json_text(result));
  }
  // A family name resolved to a member on a full surface that lacks the family's members.
  auto c = conn();
  // A reference into the connection, so erasing here changes the surface that the next call
  // resolves against.
  auto& surface = c->derived.surface;
  // With the family's three members gone, the family name is resolved to its member even on the
  // full profile. The result must still come back unchanged, because tagging and respelling belong
  // to compact.
  std::erase_if(surface, [](const surfaces::SurfaceTool& t) {
    return t.name == "tessel_page_list" || t.name == "tessel_page_get" ||
           t.name == "tessel_page_removed";
  });
  EXPECT_EQ(success_text(call_on(c, "tessel_page_read", Json{{"op", "get"}, {"page_id", "p"}})),
            core::json_text(result));
  // back() because the loop above already made two calls on this client.
  EXPECT_EQ(client.calls().back().args["name"], "tessel_page_get");
}

TEST_F(CallTest, FamilyNotOnTheCompactSurfaceRunsTheToolButFailsToTag) {
  answer({{"page", "p"}});
  LogCapture log;
  auto c = conn({.profile = "compact"});
  // Only the surface entry is removed. Resolving the call still finds the member, but tagging
  // looks the family up on the surface and finds nothing.
  std::erase_if(c->derived.surface,
                [](const surfaces::SurfaceTool& t) { return t.name == "tessel_page_read"; });
  EXPECT_EQ(error_text(call_on(c, "tessel_page_read", Json{{"op", "get"}, {"page_id", "p"}})),
            error_answer(LookupError(""), *c));
  // The engine was called even though the answer is an error: tagging happens after the tool has
  // run, so a failure in it does not mean that the tool did nothing.
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_EQ(client.calls()[0].args["name"], "tessel_page_get");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning tool tessel_page_read failed: LookupError"});
}

TEST_F(CallTest, MalformedResultForTaggingBecomesAnErrorAnswer) {
  // Fails only together with the limit argument below. The ignored name must be added to _notes,
  // which is a text here; with nothing ignored, tagging leaves a malformed _notes as it is.
  answer({{"_notes", "not an object"}});
  LogCapture log;
  auto c = conn({.profile = "compact"});
  EXPECT_EQ(error_text(call_on(c, "tessel_page_read",
                               Json{{"op", "get"}, {"page_id", "p"}, {"limit", 1}})),
            error_answer(TypeError("_notes is not an object"), *c));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning tool tessel_page_read failed: TypeError"});
}

// An engine result read with the keeping rules of the profile, as the HTTP
// client reads it, is answered byte for byte as its tree is: tagged,
// respelled, or refused by the tagging alike.
TEST_F(CallTest, KeptResultsAreAnsweredAsTheirTrees) {
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    // Kept as raw JSON text because each body is parsed twice, once into a plain tree and once
    // with the keeping rules.
    std::string body;
  };
  // limit is there to be ignored, so that tagging has to write into _notes in each case that uses
  // these arguments.
  const Json get = {{"op", "get"}, {"page_id", "p1"}, {"limit", 5}};
  // The bodies favour values that are easily changed on the way through: repeated keys, 1e400,
  // which no double can hold, 18446744073709551616, one past the largest unsigned 64-bit integer,
  // and a byte that is not valid UTF-8. Two cases make tagging throw, so error answers are
  // compared as well. The checks after the loop use the first two cases by position.
  const std::vector<Case> cases = {
      {"page with blocks naming tools, readdressed and noted", "tessel_page_read", get,
       R"({"page_id": "p1", "blocks": [{"text": "use tessel_page_get", "order": 1}], )"
       R"("warning": "tessel_page_get, then tessel_page_list", "_notes": {"seen": [1, )"
       R"(2]}, "next_call": {"tool": "tessel_page_get", "arguments": {"ids": )"
       R"([{"id": "tessel_page_get"}], "op": "x"}, "extra": [1]}})"},
      {"hits with and without guidance",
       "tessel_search",
       {{"query", "q"}},
       R"({"items": [{"title": "a"}, {"title": "b", "hint": "open with tessel_page_get"}, )"
       R"(["tessel_page_list"]], "receipt": {"more": {"hint": "tessel_page_get", "n": [2]}}, )"
       R"("nodes": [{"note": "tessel_page_get"}], "answer": {"text": "tessel_page_get"}})"},
      {"docs with a cut body and doc names",
       "tessel_search",
       {{"query", "q"}},
       R"({"docs": [{"name": "tessel_doc_get-tips", "body": "x\u2026 [truncated \u2014 read )"
       R"(tessel_doc_get('tips') for the rest]", "note": "tessel_doc_list"}, "tessel_a"], )"
       R"("standing_docs": {"instructions": ["tessel_doc_get-tips"], "duplicates": )"
       R"([{"name": "tessel_page_get"}], "error": {"message": "tessel_doc_get", "n": [1]}}})"},
      {"guidance deep below the levels looked into",
       "tessel_search",
       {{"query", "q"}},
       R"({"a": {"b": {"c": {"d": {"note": "tessel_page_get", "e": [{"hint": "tessel_x"}]}}}}})"},
      {"repeated keys at the top and inside", "tessel_page_read", get,
       R"({"blocks": [1], "x": {"k": "tessel_page_get", "k": ["tessel_page_list"]}, )"
       R"("next_call": {"tool": "tessel_page_list"}, "next_call": {"tool": "tessel_page_get"}})"},
      {"a list result", "tessel_page_read", get,
       R"([{"note": "tessel_page_get"}, ["tessel_page_list", {"x": 1}], {"y": [2]}])"},
      {"notes that are no object, with ignored arguments", "tessel_page_read", get,
       R"({"_notes": ["tessel_page_get"], "blocks": []})"},
      {"next-call arguments that are no object", "tessel_page_read", get,
       R"({"next_call": {"tool": "tessel_page_get", "arguments": ["p"]}})"},
      {"numbers, escapes and non-ASCII in kept values",
       "tessel_search",
       {{"query", "q"}},
       "{\"nodes\": [1e400, -0, 18446744073709551616, 0.1, \"caf\xC3\xA9 \\u00e9 \\\"q\\\" "
       "\\ud83d\\ude00\", \"\xFF\"], \"edges\": {}}"},
  };
  for (const std::string profile : {"full", "lean", "compact"}) {
    SCOPED_TRACE(profile);
    const core::KeepOptions keep = result_keeping(core::parse_profile(profile));
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      // A tool every profile has where there are no family tools.
      const bool compact = profile == "compact";
      // Full and lean offer no family tools, so there the same bodies are sent through
      // tessel_search.
      const std::string tool = compact ? k.tool : "tessel_search";
      const Json args = compact ? k.args : Json{{"query", "q"}};
      answer(core::parse_json(k.body));
      // result_text covers the whole result with its isError flag, so a refusal must match just as
      // a success must. The plain tree gives the expected text and the kept parse has to reproduce
      // it.
      const std::string tree = mcp::result_text(call_on(conn({.profile = profile}), tool, args));
      answer(core::parse_json(k.body, keep));
      EXPECT_EQ(mcp::result_text(call_on(conn({.profile = profile}), tool, args)), tree);
    }
  }
  // A compact connection keeps what it respells too, but not what its tagging reads.
  const Json read = core::parse_json(cases[1].body, result_keeping(core::Profile::compact));
  EXPECT_TRUE(core::is_kept(read["nodes"]));
  EXPECT_TRUE(core::is_kept(read["items"]));
  const Json page = core::parse_json(cases[0].body, result_keeping(core::Profile::compact));
  EXPECT_TRUE(core::is_kept(page["blocks"]));
  // Tagging edits these two, adding ignored_arguments to _notes and readdressing next_call, so
  // they must be parsed as ordinary values. If they were kept, it could not look inside them.
  EXPECT_FALSE(core::is_kept(page["_notes"]));
  EXPECT_FALSE(core::is_kept(page["next_call"]));
}

TEST_F(CallTest, OneSlotRunsCallsOneAtATimeInArrivalOrderWhileGrammarIsAnswered) {
  std::promise<void> release;
  // Shared because all three script runs wait on it. Once release is set, the later runs pass
  // straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  client.script().call_tool = [&](const std::string&, const Json& args, const Json&) -> Json {
    // Counts this run too. The wait below holds the first run open, so a second one let in beside
    // it would get 2 here and raise `most` above 1.
    const int now = ++running;
    most = std::max(most.load(), now);
    released.wait();
    --running;
    return {{"n", args["query"]}};
  };
  const mcp::Server server = build_server(client, {.tool_concurrency = 1, .profile = "compact"});
  // Checks that tool_concurrency arrived as the number of call slots; the rest of the test means
  // nothing with another limit.
  ASSERT_EQ(server.handlers().call_slots, 1u);
  mcp::testing::Recorder recorder;
  mcp::testing::Served served(server, recorder.writer());
  for (const char* q : {"a", "b", "c"})
    served.session.handle_line(mcp::testing::call(q, "tessel_search", {{"query", q}}));
  // A grammar request needs no slot: answered while the three wait.
  served.session.handle_line(mcp::testing::call("g", "tessel_page_read", {{"op", "grammar"}}));
  // The three searches cannot finish before release is set, so the first line can only be the
  // grammar answer.
  ASSERT_TRUE(recorder.wait_lines(1));
  EXPECT_EQ(recorder.lines(),
            std::vector<std::string>{mcp::testing::text_result_line(
                "g", "{\"grammar\": " + core::json_quote(surfaces::PAGE_GRAMMAR()) + "}")});
  // Calls waiting for the slot count as running too: one is in the script and two are queued.
  EXPECT_EQ(served.calls.running(), 3u);
  release.set_value();
  ASSERT_TRUE(recorder.wait_lines(4));
  const auto lines = recorder.lines();
  // Skips the grammar line: four lines in all, then a, b and c in the order they were sent.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{mcp::testing::text_result_line("a", R"j({"n": "a"})j"),
                                      mcp::testing::text_result_line("b", R"j({"n": "b"})j"),
                                      mcp::testing::text_result_line("c", R"j({"n": "c"})j")}));
  EXPECT_EQ(most.load(), 1);
  std::vector<Json> order;
  // The query in the recorded arguments identifies each call, so this is the order in which the
  // engine saw them, checked apart from the order of the answers.
  for (const auto& call : client.calls()) order.push_back(call.args["arguments"]["query"]);
  EXPECT_EQ(order, (std::vector<Json>{"a", "b", "c"}));
}

TEST(CallOrder, ThreeCallsSentBackToBackReachTheEngineInOrderEveryTime) {
  // A wrong order would depend on thread timing and might show up only now and then, hence the
  // many rounds. The ASSERTs end the test at the first bad round, and the trace gives its number.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // New in each round, so the recorded calls start empty and the order can be compared as a
    // whole.
    FakeClient client;
    const mcp::Server server = build_server(client, {.tool_concurrency = 1});
    mcp::testing::Recorder recorder;
    mcp::testing::Served served(server, recorder.writer());
    for (const char* q : {"a", "b", "c"})
      served.session.handle_line(mcp::testing::call(q, "tessel_search", {{"query", q}}));
    ASSERT_TRUE(recorder.wait_lines(3));
    std::vector<Json> order;
    for (const auto& call : client.calls()) order.push_back(call.args["arguments"]["query"]);
    ASSERT_EQ(order, (std::vector<Json>{"a", "b", "c"}));
  }
}

// tag_op over the compact surface of the whole registry.
struct TagTest : ::testing::Test {
  const surfaces::Surface surface = surfaces::build_surface("compact");
  Json tag(const Json& result, const std::vector<std::string>& ignored = {}) {
    // Family and member are fixed, so the op in the expected results is always 'get'; cases that
    // need another pair call tag_op themselves.
    return detail::tag_op(result, "tessel_page_read", "tessel_page_get", surface, ignored);
  }
};

TEST_F(TagTest, Rewrites) {
  // The note expected for the ignored names {\"x\", \"y\"}, joined with a comma in the order
  // given.
  const std::string note =
      "op='get' does not take x, y; they were NOT applied (another op of this tool takes them)";
  struct Case {
    std::string_view name;
    Json result;
    std::vector<std::string> ignored;
    Json expected;
  };
  // A readdressed next_call is rebuilt from tool and arguments alone, so \"why\" is dropped. Its
  // arguments start as {op: get} and the old ones are laid over them: {page_id: p, op: zz} gives
  // {op: zz, page_id: p}, with op still first but holding the old value. A _notes of false counts
  // as empty and is replaced, whereas a non-empty text with ignored names is an error, covered in
  // Failures.
  const std::vector<Case> cases = {
      {"ignored names become a note after op",
       {{"title", "T"}},
       {"x", "y"},
       {{"title", "T"}, {"op", "get"}, {"_notes", {{"ignored_arguments", note}}}}},
      {"nothing ignored: op only", {{"title", "T"}}, {}, {{"title", "T"}, {"op", "get"}}},
      {"nothing ignored keeps a malformed _notes",
       {{"_notes", "n"}},
       {},
       {{"_notes", "n"}, {"op", "get"}}},
      {"existing notes kept in order, ignored_arguments last",
       {{"_notes", {{"a", 1}, {"b", 2}}}, {"title", "T"}},
       {"x", "y"},
       {{"_notes", {{"a", 1}, {"b", 2}, {"ignored_arguments", note}}},
        {"title", "T"},
        {"op", "get"}}},
      {"existing ignored_arguments keeps its place",
       {{"_notes", {{"ignored_arguments", "old"}, {"b", 2}}}},
       {"x", "y"},
       {{"_notes", {{"ignored_arguments", note}, {"b", 2}}}, {"op", "get"}}},
      {"empty _notes replaced",
       {{"_notes", false}},
       {"x", "y"},
       {{"_notes", {{"ignored_arguments", note}}}, {"op", "get"}}},
      {"existing op replaced in place",
       {{"op", "old"}, {"title", "T"}},
       {},
       {{"op", "get"}, {"title", "T"}}},
      {"next call of the member readdressed",
       {{"next_call",
         {{"tool", "tessel_page_get"}, {"arguments", {{"page_id", "p"}}}, {"why", "w"}}}},
       {},
       {{"next_call",
         {{"tool", "tessel_page_read"}, {"arguments", {{"op", "get"}, {"page_id", "p"}}}}},
        {"op", "get"}}},
      {"next call without arguments",
       {{"next_call", {{"tool", "tessel_page_get"}}}},
       {},
       {{"next_call", {{"tool", "tessel_page_read"}, {"arguments", {{"op", "get"}}}}},
        {"op", "get"}}},
      {"next call with empty arguments",
       {{"next_call", {{"tool", "tessel_page_get"}, {"arguments", nullptr}}}},
       {},
       {{"next_call", {{"tool", "tessel_page_read"}, {"arguments", {{"op", "get"}}}}},
        {"op", "get"}}},
      {"an op among the old arguments gives its value to the first entry",
       {{"next_call",
         {{"tool", "tessel_page_get"}, {"arguments", {{"page_id", "p"}, {"op", "zz"}}}}}},
       {},
       {{"next_call",
         {{"tool", "tessel_page_read"}, {"arguments", {{"op", "zz"}, {"page_id", "p"}}}}},
        {"op", "get"}}},
      {"next call of another tool unchanged",
       {{"next_call", {{"tool", "tessel_page_list"}, {"arguments", 5}}}},
       {},
       {{"next_call", {{"tool", "tessel_page_list"}, {"arguments", 5}}}, {"op", "get"}}},
      {"next call that is no object unchanged",
       {{"next_call", "tessel_page_get"}},
       {},
       {{"next_call", "tessel_page_get"}, {"op", "get"}}},
      {"every occurrence in the warning replaced, inside longer names too",
       {{"warning", "tessel_page_get failed; retry tessel_page_get or tessel_page_gets"}},
       {},
       {{"warning",
         "tessel_page_read(op='get') failed; retry tessel_page_read(op='get') or "
         "tessel_page_read(op='get')s"},
        {"op", "get"}}},
      {"warning without the member or not a text unchanged",
       {{"warning", "see tessel_page_list"}, {"hint", 1}},
       {},
       {{"warning", "see tessel_page_list"}, {"hint", 1}, {"op", "get"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Json before = k.result;
    // Compared as text because the order of keys is part of what is tested, such as op replaced in
    // place or appended at the end.
    EXPECT_EQ(core::json_text(tag(k.result, k.ignored)), core::json_text(k.expected));
    // tag_op must build a new result and leave the one it was given as it was.
    EXPECT_EQ(k.result, before);
  }
}

TEST_F(TagTest, Failures) {
  struct Case {
    std::string_view name;
    std::string family;
    std::string member;
    Json result;
    std::vector<std::string> ignored;
    std::string type;
    std::string message;
  };
  // The two lookup failures differ in where they stop: the first family is not on the surface at
  // all, while the second is there but has no op for tessel_page_create. Both carry an empty
  // message, so type_name is what tells a caller about them. The two TypeErrors need a value that
  // is set; false or null in the same place is treated as empty.
  const std::vector<Case> cases = {
      {"family not on the surface",
       "tessel_page_edit_x",
       "tessel_page_get",
       Json::object(),
       {},
       "LookupError",
       ""},
      {"member is no op of the family",
       "tessel_page_read",
       "tessel_page_create",
       Json::object(),
       {},
       "LookupError",
       ""},
      {"_notes set but no object",
       "tessel_page_read",
       "tessel_page_get",
       {{"_notes", "n"}},
       {"x"},
       "TypeError",
       "_notes is not an object"},
      {"next call arguments set but no object",
       "tessel_page_read",
       "tessel_page_get",
       {{"next_call", {{"tool", "tessel_page_get"}, {"arguments", "page"}}}},
       {},
       "TypeError",
       "next_call arguments are not an object"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      detail::tag_op(k.result, k.family, k.member, surface, k.ignored);
      // Reached only when tag_op returned normally. It records a failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // This name is also what appears as the type in the error answer and at the end of the
      // warning line.
      EXPECT_EQ(e.type_name(), k.type);
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

}  // namespace
}  // namespace tessel::server
