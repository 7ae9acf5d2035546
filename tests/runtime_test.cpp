/*
 * Drives run_tool() and map_error() along two paths. With the scripted FakeClient, the tests look
 * at which calls are refused, which run here and which are forwarded, by reading the recorded
 * calls after the run. With HttpClient and a RawEngine on a socket, they look at what an agent is
 * told when a real exchange breaks. A run either returns Json or throws, and map_error() turns
 * what was thrown into a "type" and a "message". Scripts and engine handlers have to be in place
 * before the run that uses them. Most messages are compared word for word, so a change of wording
 * in the runtime needs the same change here.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/secrets.hpp"
#include "engine/http_client.hpp"
#include "support/fake_client.hpp"
#include "support/raw_engine.hpp"

// An exception of another library, outside our error hierarchy.
namespace vendor {
struct Failure : std::exception {
  // The text carries the same key as SECRET below, so the MapError case for this type fails if
  // what() is copied into the payload.
  const char* what() const noexcept override { return "vendor failure, key tsl_live_SECRET123"; }
};
}  // namespace vendor

namespace tessel::runtime {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so scripts and recorded calls do not carry over
// from one test to the next.
class RunTool : public ::testing::Test {
 protected:
  RunTool() {
    // The default engine echoes the tool name and arguments but leaves out the context, the third
    // parameter. A test that cares about the context reads it from client.calls(), and "ran" in a
    // result shows that the call was forwarded.
    client.script().call_tool = [](const std::string& name, const Json& arguments, const Json&) {
      return Json{{"ran", name}, {"arguments", arguments}};
    };
  }
  // The name given here is the canvas that recorded calls report, unless a tool switches to
  // another one.
  testing::FakeClient client{"work"};
};

TEST_F(RunTool, ForwardsTheCallWithTheConnectionContext) {
  // The outer list holds pairs that start with a string, so it becomes an object; the scopes list
  // holds plain strings, so it becomes an array.
  const Json key = {{"role", "member"}, {"scopes", {"read", "write"}}};
  const Json result = run_tool(
      "tessel_search", client, {{"query", "budget"}},
      {.strict = true, .aliases = "tessel_page_get → tessel_page_read op=get", .key = key});
  EXPECT_EQ(core::json_text(result),
            R"({"ran": "tessel_search", "arguments": {"query": "budget"}})");
  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "call_tool");
  EXPECT_EQ(calls[0].canvas, "work");
  EXPECT_EQ(core::json_text(calls[0].args),
            R"({"name": "tessel_search", "arguments": {"query": "budget"}, "context": )"
            R"({"readonly": false, "strict": true, "profile": "full", "key": {"role": "member", )"
            R"("scopes": ["read", "write"]}, "aliases": )"
            R"("tessel_page_get \u2192 tessel_page_read op=get", "docs_tool": false}})");
}

// Two absences are written differently: null arguments reach the engine as {}, while a missing key
// stays in the context as "key": null. The field is there either way, so the engine can tell "no
// key known" from a context of another shape.
TEST_F(RunTool, ContextCarriesNoKeyAsNull) {
  run_tool("tessel_page_get", client, nullptr,
           {.readonly = true, .profile = core::Profile::compact});
  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(core::json_text(calls[0].args),
            R"({"name": "tessel_page_get", "arguments": {}, "context": {"readonly": true, )"
            R"("strict": false, "profile": "compact", "key": null, "aliases": "", )"
            R"("docs_tool": false}})");
}

// A doc tool is not forwarded through call_tool; it is built from page calls on the client. The
// scripted call_tool would answer with "ran", so the {"docs": []} result shows that the other path
// was taken.
TEST_F(RunTool, DocToolsRunHereOnTheDocsCanvas) {
  client.script().list_pages = [](const engine::ListPagesOptions&) {
    return Json{{"pages", Json::array()}};
  };
  const Json result = run_tool("tessel_doc_list", client, nullptr, {.readonly = true});
  EXPECT_EQ(core::json_text(result), R"({"docs": []})");
  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "list_pages");
  // The client was made for "work", so this value shows that the run moved to the docs canvas by
  // itself.
  EXPECT_EQ(calls[0].canvas, "agent_docs");
}

TEST_F(RunTool, TheRefreshOffersSetupOnlyWhereDocsCanBeSaved) {
  // Both rows see the same empty canvas, so the options alone decide whether "setup" is in the
  // result.
  client.script().list_pages = [](const engine::ListPagesOptions&) {
    return Json{{"pages", Json::array()}};
  };
  struct Case {
    std::string_view name;
    RunOptions options;
    bool setup;
  };
  const Case cases[] = {
      {"a connection that writes", {}, true},
      {"a read-only connection", {.readonly = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = run_tool("tessel_docs_refresh", client, nullptr, c.options);
    EXPECT_EQ(result.contains("setup"), c.setup);
  }
}

// Checks the counting in three steps: a first forwarded call takes the digest that is due at the
// start, eleven calls follow that bring none, and the twelfth, forwarded again, has to carry it.
// Doc tools and failing calls each fill the eleven once, which proves that both kinds are counted.
TEST_F(RunTool, EveryCallCountsTowardTheDigestAndTheNextForwardedResultCarriesIt) {
  const std::string sentinel = refresh::make_sentinel("house-style", "doc", {.pinned = true});
  client.script().list_pages = [](const engine::ListPagesOptions&) {
    return Json{{"pages", Json::array({{{"page_id", "p1"}}})}};
  };
  // The page is a standing doc because its first block holds the sentinel; the rule itself follows
  // in the block of order 1, and the instruction state is "approved".
  client.script().get_page = [&](const std::string&) {
    return Json{{"page_id", "p1"},
                {"blocks", Json::array({{{"text", sentinel}}, {{"order", 1}, {"text", "Rule."}}})},
                {"instruction", {{"state", "approved"}}}};
  };
  // A clock that stands still: only the number of calls makes a digest due.
  const auto docs = std::make_shared<doctools::DocsState>(
      refresh::DocsConfig{.enabled = true},
      doctools::DocsStateOptions{.clock = [] { return 0.0; }});
  // The options hold a shared pointer, so every run in this test counts on the same DocsState. A
  // new state for each call would start the count again and the digest would look due each time.
  const RunOptions options{.docs = docs};
  // Asking is itself a call: it adds to the count, and when the answer is true it has used up the
  // digest. Extra checks put between the steps would therefore shift the result.
  const auto carries = [&](const char* tool) {
    return run_tool(tool, client, nullptr, options).contains("standing_docs");
  };
  struct Case {
    std::string_view name;
    std::function<void()> eleven_calls;
  };
  const Case cases[] = {
      {"doc tool calls",
       [&] {
         for (int i = 0; i < 11; ++i) EXPECT_FALSE(carries("tessel_doc_list"));
       }},
      {"failed calls",
       [&] {
         // The unknown tool is refused with an exception, yet the attempt has to count, so the
         // counting cannot depend on a run that returns normally.
         for (int i = 0; i < 11; ++i)
           EXPECT_THROW(run_tool("tessel_nope", client, nullptr, options), ToolInputError);
       }},
  };
  // Takes the digest that is due from the start, so that the first case begins counting from a
  // delivery.
  EXPECT_TRUE(carries("tessel_search"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.eleven_calls();
    // This delivery is also the starting point of the next case, so the cases depend on running in
    // sequence.
    EXPECT_TRUE(carries("tessel_search"));
  }
}

// Covers each reason for a refusal and, where two apply, which one is told. The row with both
// readonly and absent set expects the read-only text. An absent tool normally gets the general
// sentence, but tessel_page_export names the setting the user has to change.
TEST_F(RunTool, RefusesWhatThisConnectionHides) {
  struct Case {
    const char* name;
    std::string tool;
    RunOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"unknown name",
       "tessel_nope",
       {},
       "unknown tool 'tessel_nope' — this server has no such tool; call one of the tools in the "
       "tool list."},
      {"the grammar marker is no tool",
       "__grammar__",
       {},
       "unknown tool '__grammar__' — this server has no such tool; call one of the tools in the "
       "tool list."},
      {"writer on a read-only connection",
       "tessel_page_write",
       {.readonly = true},
       "tessel_page_write changes data and this connection is read-only — use a tool that only "
       "reads, or ask the user for a connection without read-only mode."},
      {"read-only is reported before absent",
       "tessel_remember",
       {.readonly = true, .absent = {"tessel_remember"}},
       "tessel_remember changes data and this connection is read-only — use a tool that only "
       "reads, or ask the user for a connection without read-only mode."},
      {"absent on this engine",
       "tessel_page_get",
       {.absent = {"tessel_page_get"}},
       "tessel_page_get is not available on this Tessel engine — use the tools in the tool list "
       "instead."},
      {"a sync tool hidden for want of an export root",
       "tessel_page_export",
       {.absent = {"tessel_page_export"}},
       "tessel_page_export needs an export root — the user sets TESSEL_EXPORT_ROOT to the "
       "repository and restarts tessel-mcp."},
      {"outside the lean set",
       "tessel_page_list",
       {.profile = core::Profile::lean},
       "tessel_page_list is not part of this connection's lean tool profile — use one of "
       "tessel_answer, tessel_context, tessel_search, tessel_remember, tessel_learn, "
       "tessel_usage, or ask the user for the full profile."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_tool(c.tool, client, Json::object(), c.options);
      // Reached only when run_tool() returned. It marks the row as failed and lets the loop go on,
      // while an exception of another type would leave the test at once.
      ADD_FAILURE() << "no refusal";
    } catch (const ToolInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The rows share one client, so an empty list after the loop shows that none of the refused
  // calls got as far as the engine.
  EXPECT_TRUE(client.calls().empty());
}

TEST_F(RunTool, RunsWhatThisConnectionShows) {
  struct Case {
    const char* name;
    std::string tool;
    RunOptions options;
  };
  // The counterpart of the refusals: each row sets a restriction that comes close to the tool but
  // must not catch it. For example, tessel_page_list is refused on lean but has to run on compact.
  const Case cases[] = {
      {"reader on a read-only connection", "tessel_page_get", {.readonly = true}},
      {"lean tool on lean", "tessel_answer", {.profile = core::Profile::lean}},
      {"compact is not lean", "tessel_page_list", {.profile = core::Profile::compact}},
      {"another tool absent", "tessel_search", {.absent = {"tessel_page_get"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_tool(c.tool, client, Json::object(), c.options)["ran"], c.tool);
  }
  // Four rows with one engine call each; a higher number would mean that a run was sent twice.
  EXPECT_EQ(client.calls().size(), 4u);
}

TEST_F(RunTool, ExplainsEngineFailuresForTheAgent) {
  struct Case {
    const char* name;
    const char* tool;
    std::function<Json()> fail;
    std::string type;
    std::string message;
  };
  // The read budget of 60.0 is the source of "60 s budget" in the messages. Both timeout rows
  // throw with this same POST request, and only the write is told that it may have been applied,
  // so the advice comes from the tool and not from the HTTP method.
  const engine::Request request{.method = "POST", .path = "/v1/tools/x", .timeout = {.read = 60.0}};
  const Case cases[] = {
      {"read timeout of a write", "tessel_remember",
       [&]() -> Json { throw engine::ReadTimeout("timed out", request); }, "ReadTimeout",
       "tessel_remember timed out in the read phase (60 s budget): the engine did not answer in "
       "time after receiving the request. The engine received this write and may have APPLIED "
       "it. Check before retrying (read what it would have changed) — a blind retry can apply it "
       "twice."},
      {"read timeout of a read", "tessel_answer",
       [&]() -> Json { throw engine::ReadTimeout("timed out", request); }, "ReadTimeout",
       "tessel_answer timed out in the read phase (60 s budget): the engine did not answer in time "
       "after receiving the request. A read is safe to retry; if it keeps timing out, narrow the "
       "request."},
      {"status failure", "tessel_page_get",
       [&]() -> Json {
         // The "detail" of the JSON body is what the message quotes after "the engine says:"; the
         // exception's own text, "404", is not used for that.
         throw engine::StatusError("404", {.status = 404, .body = R"({"detail": "no such page"})"},
                                   request);
       },
       "StatusError",
       "tessel_page_get: Tessel returned HTTP 404 (the thing addressed was not found) — the engine "
       "says: no such page."},
      {"refused connection", "tessel_search",
       [&]() -> Json { throw engine::ConnectError("refused", request); }, "ConnectError",
       "tessel_search: could not connect to the Tessel engine \u2014 the Tessel app is not "
       "running or not reachable at the configured address. Nothing reached the engine, so "
       "retrying is safe once Tessel is running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's script for this row. The lambda refers to c, so it is meant to be
    // called within this pass of the loop.
    client.script().call_tool = [&](const std::string&, const Json&, const Json&) {
      return c.fail();
    };
    try {
      run_tool(c.tool, client, Json::object(), {});
      ADD_FAILURE() << "nothing raised";
    } catch (const EngineFailure& e) {
      // What is caught is an EngineFailure, but its type name is still that of the engine error it
      // came from, such as "ReadTimeout". The payload below has to report the same name.
      EXPECT_EQ(e.type_name(), c.type);
      const Json payload = map_error(e);
      EXPECT_EQ(payload["type"], c.type);
      EXPECT_EQ(payload["message"], c.message);
    }
  }
}

// The agent's sentence for a run that has to fail.
std::string failure_of(const std::string& tool, engine::TesselClient& client, const Json& args) {
  // Catches std::exception, so it serves for refusals as well as for engine failures, through the
  // same map_error() step that gives the agent its text.
  try {
    run_tool(tool, client, args, {});
    ADD_FAILURE() << "nothing raised";
    // ADD_FAILURE() records the failure without leaving the function, so a value still has to be
    // returned.
    return "";
  } catch (const std::exception& e) {
    return map_error(e)["message"].get<std::string>();
  }
}

// A write whose answer never came names the read that shows whether it landed.
TEST_F(RunTool, AWriteThatTimedOutNamesItsReadBack) {
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    std::string read;  // what the advice names to read
  };
  // Only tessel_doc_save needs these two arguments; they are merged into its rows below so that
  // the table shows just what affects the advice.
  const Json doc = {{"kind", "doc"}, {"body", "Ship it."}};
  const Case cases[] = {
      {"a doc on the configured docs canvas",
       "tessel_doc_save",
       {{"name", "plan"}},
       ": tessel_doc_get(name='plan')"},
      {"a doc on a canvas the call names",
       "tessel_doc_save",
       {{"name", "plan"}, {"canvas", "Work"}},
       ": tessel_doc_get(name='plan', canvas='Work')"},
      {"a page the engine writes",
       "tessel_page_append",
       {{"page_id", "p1"}, {"canvas", "Work"}},
       ": tessel_page_get(page_id='p1', canvas='Work')"},
      {"an engine write that names no page",
       "tessel_remember",
       {{"text", "x"}},
       " (read what it would have changed)"},
  };
  // The 5.0 here becomes "5 s budget" in the expected text.
  const engine::Request post{.method = "POST", .path = "/v1/x", .timeout = {.read = 5.0}};
  // With no page listed and has_more false, the doc "plan" does not exist yet, so the save goes on
  // to create_page, where it times out.
  client.script().list_pages = [](const engine::ListPagesOptions&) {
    return Json{{"pages", Json::array()}, {"has_more", false}};
  };
  client.script().create_page = [&](const std::string&, const Json&) -> Json {
    throw engine::ReadTimeout("timed out", post);
  };
  // The tools the engine runs itself fail here instead, with the same timeout, so both routes must
  // lead to the same sentence apart from the read they name.
  client.script().call_tool = [&](const std::string&, const Json&, const Json&) -> Json {
    throw engine::ReadTimeout("timed out", post);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and update() changes its object, so each row works on a copy.
    Json args = c.args;
    if (std::string_view(c.tool) == "tessel_doc_save") args.update(doc);
    // For tessel_page_append the pieces join to "Check before retrying:
    // tessel_page_get(page_id='p1', canvas='Work') — a blind retry can apply it twice." The canvas
    // is named only when the call named one; without a page or doc to point to, the general phrase
    // in parentheses takes its place.
    EXPECT_EQ(failure_of(c.tool, client, args),
              std::string(c.tool) +
                  " timed out in the read phase (5 s budget): the engine did not answer in time "
                  "after receiving the request. The engine received this write and may have "
                  "APPLIED it. Check before retrying" +
                  c.read + " — a blind retry can apply it twice.");
  }
}

// Each way a connection can break, through the real client and a socket engine.
TEST(RunToolOverTheWire, OnlyAFailureBeforeSendingCallsARetrySafe) {
  using testing::RawEngine;
  const auto answer = [](std::string bytes) { return RawEngine::answer(std::move(bytes)); };
  // The shared pieces start after the tool's name, which the loop puts in front. A row for a write
  // is sent + cause + applied, and the one for a read replaces the last part with its own ending.
  const std::string sent = ": the request was sent to the Tessel engine, but ";
  const std::string applied =
      " — the engine may have APPLIED this write. Check before retrying (read what it would "
      "have changed) — a blind retry can apply it twice.";
  struct Case {
    std::string_view name;
    RawEngine::Handler handler;
    std::string type;
    std::string write;  // the text after "tessel_remember"
    std::string read;   // the text after "tessel_search"
  };
  // The rows differ in how far the answer gets. The truncated body promises 40 bytes and sends 9,
  // while the one above the cap sends no body at all, so its declared length alone has to be
  // enough to refuse it. That row had a success status, which is why the write is told not to
  // retry.
  const std::vector<Case> cases = {
      {"reset",
       [](int fd) {
         // The request is read before the connection breaks, so the failure falls after sending
         // and the engine could have acted on it. The reset set up next makes this a different
         // cause from the plain close in the following row.
         RawEngine::read_request(fd);
         RawEngine::reset_on_close(fd);
       },
       "TransportError", sent + "the connection was reset" + applied,
       sent + "the connection was reset — a read is safe to retry."},
      {"closed before the answer", [](int fd) { RawEngine::read_request(fd); }, "TransportError",
       sent + "the connection closed before the engine answered" + applied,
       sent + "the connection closed before the engine answered — a read is safe to retry."},
      {"truncated body", answer("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\": tr"),
       "TransportError", sent + "the engine's answer was cut short" + applied,
       sent + "the engine's answer was cut short — a read is safe to retry."},
      {"200 that is not JSON",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n<html>Hi</html>"), "TransportError",
       sent + "the engine answered HTTP 200 with a body that is not JSON" + applied,
       sent +
           "the engine answered HTTP 200 with a body that is not JSON — a read is safe to retry."},
      {"a redirect", answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\n\r\n"),
       "RedirectError",
       ": the address given as --engine-url answered HTTP 307, a redirect — tessel-mcp follows no "
       "redirects, so --engine-url must be the Tessel engine's own address; whether this write "
       "was applied cannot be told, so check before retrying (read what it would have changed) "
       "once the user has corrected it.",
       ": the address given as --engine-url answered HTTP 307, a redirect — tessel-mcp follows no "
       "redirects, so --engine-url must be the Tessel engine's own address; retrying will not "
       "help until the user corrects it."},
      {"a 101 without Upgrade",
       answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n{\"ok\": true}"),
       "TransportError", sent + "the engine's answer is not valid HTTP" + applied,
       sent + "the engine's answer is not valid HTTP — a read is safe to retry."},
      {"answer above the cap", answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"),
       "TooLargeError",
       ": the Tessel engine's answer is larger than the 67,108,864 bytes this server accepts — "
       "the engine reported success, so the write was applied; do not retry it, read what it "
       "changed instead.",
       ": the Tessel engine's answer is larger than the 67,108,864 bytes this server accepts — "
       "narrow the request (fewer items, a smaller page) and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failure is played twice, once for a write and once for a read: the type must be the
    // same, while the advice must differ.
    for (const auto& [tool, text] :
         {std::pair{"tessel_remember", c.write}, std::pair{"tessel_search", c.read}}) {
      SCOPED_TRACE(tool);
      // A new engine for each tool, because its list has a single handler and that serves one
      // connection. It is declared before the client, so the client is destroyed first.
      RawEngine engine({c.handler});
      engine::HttpClient client(engine.url(), "tsk_k");
      try {
        run_tool(tool, client, {{"text", "x"}}, {});
        ADD_FAILURE() << "nothing raised";
      } catch (const std::exception& e) {
        const Json payload = map_error(e);
        EXPECT_EQ(payload["type"], c.type);
        EXPECT_EQ(payload["message"], tool + text);
      }
    }
  }
}

// An engine that answers once, then drops the kept connection as the next
// request arrives, then answers on a new connection.
std::vector<testing::RawEngine::Handler> drops_the_kept_connection() {
  using testing::RawEngine;
  // Handlers are used one per connection, in order. The first one answers a request and takes a
  // second without answering it; the other answers only if the client connects again, so
  // accepted() tells whether it did.
  return {[](int fd) {
            RawEngine::read_request(fd);
            RawEngine::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
            RawEngine::read_request(fd);  // then closes, as it drops an idle connection
          },
          RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"ok\": true}")};
}

TEST(RunToolOverTheWire, AReadTheEngineDroppedWithAKeptConnectionRunsOnceMore) {
  testing::RawEngine engine(drops_the_kept_connection());
  engine::HttpClient client(engine.url(), "tsk_k");
  // Uses up the one answer of the first connection and leaves that connection open, so that the
  // next request goes out on it and meets the drop.
  client.whoami();
  // The parentheses around the Json value keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(run_tool("tessel_search", client, {{"query", "x"}}, {}), (Json{{"ok", true}}));
  // One connection for whoami() and the dropped attempt, one for the repeat.
  EXPECT_EQ(engine.accepted(), 2);
}

TEST(RunToolOverTheWire, AWriteTheEngineDroppedWithAKeptConnectionSaysWhatIsKnown) {
  testing::RawEngine engine(drops_the_kept_connection());
  engine::HttpClient client(engine.url(), "tsk_k");
  // Without this call the write would open the first connection itself and get its answer, and
  // nothing would be dropped.
  client.whoami();
  EXPECT_EQ(failure_of("tessel_remember", client, {{"text", "x"}}),
            "tessel_remember: the request went out on a kept-alive connection that the Tessel "
            "engine closed before any answer — an engine closes a connection it holds idle this "
            "way, before or after reading what arrived, so whether this write was applied cannot "
            "be told. Check before retrying (read what it would have changed) — a blind retry can "
            "apply it twice.");
  // The engine has a good answer ready for a second connection, so a count of 1 proves that the
  // write was not sent again behind the agent's back.
  EXPECT_EQ(engine.accepted(), 1);
}

TEST(RunToolOverTheWire, AReadThatFailsInsideAWriteToolIsToldAsARead) {
  using testing::RawEngine;
  // tessel_learn reads the docs canvas first; the engine closes on that read.
  RawEngine engine({[](int fd) { RawEngine::read_request(fd); }});
  engine::HttpClient client(engine.url(), "tsk_k");
  // The advice follows the request that failed, not the kind of tool. The same early close during
  // tessel_remember, in the table above, warns that the write may have been applied; here only a
  // read was under way.
  EXPECT_EQ(failure_of("tessel_learn", client, {{"lesson", "x"}}),
            "tessel_learn: the request was sent to the Tessel engine, but the connection closed "
            "before the engine answered — a read is safe to retry.");
}

TEST(RunToolOverTheWire, AnEngineThatEchoesTheKeyNeverShowsIt) {
  using testing::RawEngine;
  // One key has the tsk_ prefix and the other does not, so the redaction has to work from the
  // registered value and cannot rely on how a key looks.
  for (const std::string key : {"AUDIT-PLAINKEY-51c0d2", "tsk_AUDIT-second.third"}) {
    SCOPED_TRACE(key);
    // Has to come before the run, since the failure text is built from an engine answer that
    // repeats the key.
    core::add_secret(key);  // as the launcher does at start
    RawEngine engine({RawEngine::rejecting_the_key()});
    engine::HttpClient client(engine.url(), key);
    EXPECT_EQ(failure_of("tessel_remember", client, {{"text", "x"}}),
              "tessel_remember: Tessel returned HTTP 401 (the API key was rejected) — the engine "
              "says: rejected credentials: <redacted>.");
  }
}

constexpr const char* SECRET = "tsl_live_SECRET123";

// Puts the key in two headers and in the body's "detail", the part that run_tool() quotes in its
// messages, so a leak from either place would show.
engine::Response secret_response(int status) {
  return {.status = status,
          .headers = {{"Authorization", std::string("Bearer ") + SECRET}, {"X-Api-Key", SECRET}},
          .body = std::string(R"({"detail": "bad key )") + SECRET + "\"}"};
}

// Puts the key in the path, so a message that named the address would show it. The read timeout is
// left unset, which means there is no budget to quote.
engine::Request secret_request() {
  return {.method = "GET",
          .path = std::string("/pages?key=") + SECRET,
          .timeout = {.connect = 5.0, .read = std::nullopt}};
}

// Here the exceptions reach map_error() directly, without passing through run_tool(). The
// sentences therefore name no tool, budget or engine detail, unlike those for the same engine
// errors above. Only the ToolInputError text is passed on as it was thrown.
TEST(MapError, GivesTheTypeAndASecretFreeSentence) {
  const std::string with_secret = std::string("failed for ") + SECRET;
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string payload;
  };
  const Case cases[] = {
      {"bad call",
       [] { throw ToolInputError("tessel_page_read needs op = one of ['list', 'get']."); },
       R"({"type": "ToolInputError", "message": "tessel_page_read needs op = one of ['list', 'get']."})"},
      {"connect timeout", [&] { throw engine::ConnectTimeout(with_secret, secret_request()); },
       R"({"type": "ConnectTimeout", "message": "The Tessel engine could not be reached in time \u2014 check that the Tessel app is running, then retry."})"},
      {"write timeout", [&] { throw engine::WriteTimeout(with_secret, secret_request()); },
       R"({"type": "WriteTimeout", "message": "Sending the call to the Tessel engine took too long \u2014 retry once; if it fails again, send less content per call."})"},
      {"pool timeout", [&] { throw engine::PoolTimeout(with_secret); },
       R"({"type": "PoolTimeout", "message": "Every connection to the Tessel engine was busy \u2014 retry in a moment, with fewer calls at once."})"},
      {"read timeout", [&] { throw engine::ReadTimeout(with_secret, secret_request()); },
       R"({"type": "ReadTimeout", "message": "The Tessel engine did not answer in time \u2014 the call may still have run, so check its effect before retrying a write."})"},
      {"timeout of no phase", [&] { throw engine::TimeoutError(with_secret); },
       R"({"type": "TimeoutError", "message": "The call to the Tessel engine timed out \u2014 retry once."})"},
      {"status failure",
       [&] { throw engine::StatusError(with_secret, secret_response(401), secret_request()); },
       R"({"type": "StatusError", "message": "The Tessel engine refused the call (HTTP 401) \u2014 check the arguments and the ids they came from before retrying."})"},
      {"transport failure after sending",
       [&] { throw engine::TransportError(with_secret, secret_request()); },
       R"({"type": "TransportError", "message": "The connection to the Tessel engine broke after the call was sent \u2014 the call may still have run, so check its effect before retrying a write."})"},
      {"refused connection", [&] { throw engine::ConnectError(with_secret, secret_request()); },
       R"({"type": "ConnectError", "message": "The Tessel engine could not be reached \u2014 check that the Tessel app is running, then retry."})"},
      {"answer too large", [&] { throw engine::TooLargeError(with_secret, 8, secret_request()); },
       R"({"type": "TooLargeError", "message": "The Tessel engine's answer was larger than this server accepts \u2014 narrow the request."})"},
      {"other error of ours", [&] { throw LookupError(with_secret); },
       R"({"type": "LookupError", "message": "The tool failed with an internal error \u2014 retry once; if it fails again, tell the user."})"},
      {"plain std exception", [&] { throw std::runtime_error(with_secret); },
       R"({"type": "std::runtime_error", "message": "The tool failed with an internal error \u2014 retry once; if it fails again, tell the user."})"},
      {"allocation failure", [] { throw std::bad_alloc(); },
       R"({"type": "std::bad_alloc", "message": "The tool failed with an internal error \u2014 retry once; if it fails again, tell the user."})"},
      {"foreign library exception", [] { throw vendor::Failure(); },
       R"({"type": "vendor::Failure", "message": "The tool failed with an internal error \u2014 retry once; if it fails again, tell the user."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
      // Comparing the whole serialized payload also catches an added field or a changed order,
      // which looking up "type" and "message" would miss.
      const std::string text = core::json_text(map_error(e));
      EXPECT_EQ(text, c.payload);
      // Stands apart from the exact comparison so that a payload edited along with the runtime
      // still fails if the key has slipped into both.
      EXPECT_EQ(text.find(SECRET), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessel::runtime
