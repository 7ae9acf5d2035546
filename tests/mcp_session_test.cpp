// Dispatch of one connection over an in-memory writer: lifecycle, records,
// error codes and notifications.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/format.hpp"
#include "mcp_harness.hpp"

namespace tessel::mcp {
namespace {

using testing::call;
using testing::notification;
using testing::Recorder;
using testing::request;
using testing::Served;
using testing::text_result_line;

// Builds the server that the fixture and the batch test share. The names in its lists and the
// names its handlers know differ on purpose of the cases: "args", "refuse" and "json" are callable
// without being listed, while "bare" is listed and would end in the tool handler's final throw.
// Changing a name or a text here changes lines that the tests compare in full.
Server make_server() {
  Server server("tessel-test", {.instructions = "Use the tools.", .version = "1.2.3"});
  // One tool with the optional fields filled and one with a name alone, so the list test sees both
  // shapes: "bare" comes out without title, description or annotations, yet with an inputSchema of
  // {"type": "object"}.
  server.list_tools({
      {.name = "echo",
       .title = "Echo",
       .description = "Says it back.",
       .inputSchema = {{"type", "object"}},
       .annotations = ToolAnnotations{.readOnlyHint = true}},
      {.name = "bare"},
  });
  // The same pairing for prompts: "plain" is listed without a description but still with an empty
  // arguments array.
  server.list_prompts({
      {.name = "greet",
       .description = "Greets.",
       .arguments = {{.name = "who", .description = "Whom.", .required = true}}},
      {.name = "plain"},
  });
  // Has three ways out, each tied to an expected answer: a plain exception becomes -32603 with a
  // fixed message, InvalidParams becomes -32602 with the handler's own message, and a result is
  // sent as it is. "boom" must be tested before the "greet" check, or it would end as an unknown
  // prompt.
  server.get_prompt([](const std::string& name, const std::optional<Json>& args) -> PromptAnswer {
    if (name == "boom") throw std::runtime_error("secret /etc/path");
    if (name != "greet") throw InvalidParams("unknown prompt '" + name + "'");
    // Keeps two kinds of absence apart: no arguments at all give "none", arguments without "who"
    // give "nobody". "Hello none" therefore proves that the handler received an empty optional
    // rather than an empty object.
    const std::string who = args ? args->value("who", "nobody") : "none";
    return GetPromptResult{.description = "Tessel: greet",
                           .messages = {{.role = "user", .content = {.text = "Hello " + who}}}};
  });
  server.call_tool([](const std::string& name, const std::optional<Json>& args) -> CallToolAnswer {
    // Needs arguments to be present, as args is dereferenced without a check. A "text" that is
    // missing or not a string makes the JSON access throw.
    if (name == "echo")
      return std::vector<TextContent>{{.text = args->at("text").get<std::string>()}};
    // Sends back the arguments as the handler saw them, so a test can tell absent ones ("none")
    // from an empty object ("{}").
    if (name == "args")
      return std::vector<TextContent>{{.text = args ? core::json_text(*args) : "none"}};
    if (name == "refuse") return CallToolResult{.content = {{.text = "no"}}, .isError = true};
    if (name == "json") return JsonResult{.value = {{"say", "\"hi\" \\ é"}}};
    // Reached by any name not handled above, such as "explode" in the error table, which expects
    // -32603 and none of this text.
    throw std::logic_error("secret detail");
  });
  return server;
}

// Gives each test its own server, recorder and connection. Within one test the session is shared
// by all its lines, so table cases run one after another on the same connection and a refused line
// must leave it usable for the next.
class SessionTest : public ::testing::Test {
 protected:
  // Sends the line and returns what the session wrote for it, waiting for
  // `expect` lines (tools/call answers come from another thread).
  std::vector<std::string> exchange(std::string_view line, std::size_t expect = 1) {
    // Counts the lines already recorded, so answers to earlier requests of the same test stay out
    // of the result. Lines are only appended, which keeps this count valid as an offset into the
    // later copy.
    const std::size_t before = recorder_.lines().size();
    session_.handle_line(line);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one. After a timeout the function goes on and returns the
    // lines there are, possibly none.
    EXPECT_TRUE(recorder_.wait_lines(before + expect));
    auto all = recorder_.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // For requests answered by one line. Should more have arrived by then, only the last is
  // returned, so a test that must rule out stray lines has to check the recorder's count as well.
  std::string one(std::string_view line) {
    auto got = exchange(line);
    // An empty vector means the wait timed out; the empty string then fails the caller's
    // comparison, where back() on it would be undefined behaviour.
    return got.empty() ? "" : got.back();
  }

  // The order of these members matters. The connection is built from the server and from a writer
  // that holds the recorder's address, so both come first; destruction runs in reverse, and the
  // connection joins its runs while the recorder still exists.
  Server server_ = make_server();
  Recorder recorder_;
  Served served_{server_, recorder_.writer()};
  Session& session_ = served_.session;
};

// Compares the whole line, which pins key order and spacing along with the values. The name,
// version and instructions come from make_server().
TEST_F(SessionTest, InitializeAnswersTheServerAndItsCapabilities) {
  EXPECT_EQ(one(request(1, "initialize",
                        {{"protocolVersion", "2025-06-18"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "c"}, {"version", "1"}}}})),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18", )"
            R"("capabilities": {"prompts": {"listChanged": false}, "tools": {"listChanged": )"
            R"(false}}, "serverInfo": {"name": "tessel-test", "version": "1.2.3"}, )"
            R"("instructions": "Use the tools."}})");
}

// With nothing but a name given, the version falls back to "0.0.0" and the instructions key is
// missing altogether. The lines are read without a wait, so the test also relies on initialize
// being answered before handle_line returns.
TEST(Session, InitializeLeavesOutEmptyInstructions) {
  Server server("bare");
  Recorder recorder;
  Served served(server, recorder.writer());
  served.session.handle_line(request("x", "initialize", {{"protocolVersion", "2024-11-05"}}));
  EXPECT_EQ(recorder.lines(),
            std::vector<std::string>{
                R"({"jsonrpc": "2.0", "id": "x", "result": {"protocolVersion": "2024-11-05", )"
                R"("capabilities": {"prompts": {"listChanged": false}, "tools": {"listChanged": )"
                R"(false}}, "serverInfo": {"name": "bare", "version": "0.0.0"}}})"});
}

// Four versions are echoed; whatever else is asked gets the newest, even when it is older than all
// four, as 2024-10-07 is. The cases share one session, so each later initialize must negotiate
// afresh.
TEST_F(SessionTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    std::string_view name, asked, answered;
  };
  const Case cases[] = {
      {"newest is echoed", "2025-11-25", "2025-11-25"},
      {"2025-06-18 is echoed", "2025-06-18", "2025-06-18"},
      {"2025-03-26 is echoed", "2025-03-26", "2025-03-26"},
      {"oldest is echoed", "2024-11-05", "2024-11-05"},
      {"a future version gets the newest", "2026-01-01", "2025-11-25"},
      {"an older unknown version gets the newest", "2024-10-07", "2025-11-25"},
      {"a non-date gets the newest", "", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks at the one field that varies by case; the full shape of the answer is pinned by the
    // initialize tests above.
    const Json got =
        core::parse_json(one(request(1, "initialize", {{"protocolVersion", c.asked}})));
    EXPECT_EQ(got["result"]["protocolVersion"], c.answered);
  }
}

// Covers a ping before initialize and one after the handshake, with params absent and with params
// an empty object, and with a number and a string as id.
TEST_F(SessionTest, PingIsAnsweredAtAnyTime) {
  EXPECT_EQ(one(request(1, "ping")), R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
  // This answer isn't looked at. It is recorded before the last ping is sent, so one() counts it
  // as an earlier line and leaves it out.
  session_.handle_line(request(2, "initialize", {{"protocolVersion", "2025-11-25"}}));
  session_.handle_line(notification("notifications/initialized"));
  EXPECT_EQ(one(request("p", "ping", Json::object())),
            R"({"jsonrpc": "2.0", "id": "p", "result": {}})");
}

TEST_F(SessionTest, ListsToolsAndPrompts) {
  EXPECT_EQ(one(request(1, "tools/list")),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [{"name": "echo", "title": )"
            R"("Echo", "description": "Says it back.", "inputSchema": {"type": "object"}, )"
            R"("annotations": {"readOnlyHint": true}}, {"name": "bare", "inputSchema": )"
            R"({"type": "object"}}]}})");
  // A cursor is accepted without effect: the full list comes back, with no cursor for a next page.
  EXPECT_EQ(one(request(2, "prompts/list", {{"cursor", "ignored"}})),
            R"({"jsonrpc": "2.0", "id": 2, "result": {"prompts": [{"name": "greet", )"
            R"("description": "Greets.", "arguments": [{"name": "who", "description": )"
            R"("Whom.", "required": true}]}, {"name": "plain", "arguments": []}]}})");
}

TEST_F(SessionTest, GetsAPrompt) {
  EXPECT_EQ(
      one(request(1, "prompts/get", {{"name", "greet"}, {"arguments", {{"who", "Ann"}}}})),
      R"({"jsonrpc": "2.0", "id": 1, "result": {"description": "Tessel: greet", )"
      R"("messages": [{"role": "user", "content": {"type": "text", "text": "Hello Ann"}}]}})");
  // Absent and null arguments both reach the handler as none.
  for (const Json& params :
       {Json{{"name", "greet"}}, Json{{"name", "greet"}, {"arguments", nullptr}}}) {
    // The first params have no "arguments" key and the second an explicit null; the same greeting
    // for both shows that the session treats null as absent.
    const Json got = core::parse_json(one(request(2, "prompts/get", params)));
    EXPECT_EQ(got["result"]["messages"][0]["content"]["text"], "Hello none");
  }
}

// Most expected lines are built with the harness's own JSON writer, so they check the structure of
// the answer. The exact escaping is pinned by literal text in the next test.
TEST_F(SessionTest, CallsTools) {
  EXPECT_EQ(one(call(1, "echo", {{"text", "é — 😀"}})), text_result_line(1, "é — 😀"));
  EXPECT_EQ(one(call(2, "args")), text_result_line(2, "none"));
  EXPECT_EQ(one(call(3, "args", nullptr)), text_result_line(3, "none"));
  EXPECT_EQ(one(call(4, "refuse")),
            R"({"jsonrpc": "2.0", "id": 4, "result": {"content": [{"type": "text", "text": )"
            R"("no"}], "isError": true}})");
  // A JSON result is written into the line once: the same line as its JSON text's.
  EXPECT_EQ(one(call(5, "json")), text_result_line(5, R"({"say": "\"hi\" \\ \u00e9"})"));
}

TEST_F(SessionTest, OutputIsAsciiAndInvalidUtf8IsReplaced) {
  // The two odd byte sequences stand in ordinary literals because a raw literal would keep the
  // backslashes as text. \xff can't occur in UTF-8, while \xe2\x80\xa8 is a valid line separator,
  // U+2028.
  const std::string line =
      one(std::string(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", )") +
          R"("params": {"name": "echo", "arguments": {"text": "a)" + "\xff" + "\xe2\x80\xa8" +
          R"(b"}}})");
  EXPECT_EQ(line, R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", )"
                  R"("text": "a\ufffd\u2028b"}], "isError": false}})");
}

// The table also shows the order of the checks. An unknown method with array params gives -32601
// but a ping with array params -32602, so the method is looked up before its params are judged.
TEST_F(SessionTest, AnswersEachErrorCode) {
  struct Case {
    std::string_view name;
    std::string line;
    std::string answer;
  };
  // An id is repeated in the error when it is a string or an integer; a null or fractional one is
  // left out, and the message still counts as a request that gets an answer. Messages from the
  // session's own checks start with "Invalid params: ", while the text of a handler's
  // InvalidParams is sent without that prefix.
  const Case cases[] = {
      {"malformed JSON has no id", R"({"jsonrpc": "2.0", "id": 1,)",
       R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}})"},
      {"a batch array is refused", R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"a scalar is no message", "42",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"no method and no result", R"({"jsonrpc": "2.0", "id": 7})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"jsonrpc missing", R"({"id": 1, "method": "ping"})",
       R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"jsonrpc not 2.0", R"({"jsonrpc": "1.0", "id": 1, "method": "ping"})",
       R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"method not a text", R"({"jsonrpc": "2.0", "id": 1, "method": 5})",
       R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"null id is unusable", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"fractional id is unusable", R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"}})"},
      {"unknown method", request("a", "resources/list"),
       R"({"jsonrpc": "2.0", "id": "a", "error": {"code": -32601, "message": "Method not found"}})"},
      {"unknown method with odd params", request(2, "future/thing", Json::array()),
       R"({"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found"}})"},
      {"params not an object", request(3, "ping", Json::array({1})),
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": )"
       R"("Invalid params: params must be an object"}})"},
      {"tools/call params not an object", request(3, "tools/call", "echo"),
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": )"
       R"("Invalid params: params must be an object"}})"},
      {"tools/call without name", request(4, "tools/call"),
       R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": )"
       R"("Invalid params: name must be a string"}})"},
      {"tools/call arguments not an object",
       request(5, "tools/call", {{"name", "echo"}, {"arguments", Json::array()}}),
       R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32602, "message": )"
       R"("Invalid params: arguments must be an object"}})"},
      {"prompts/get name not a text", request(6, "prompts/get", {{"name", 1}}),
       R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32602, "message": )"
       R"("Invalid params: name must be a string"}})"},
      {"initialize without protocolVersion", request(7, "initialize", Json::object()),
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": )"
       R"("Invalid params: protocolVersion must be a string"}})"},
      {"initialize with clientInfo not an object",
       request(8, "initialize", {{"protocolVersion", "2025-11-25"}, {"clientInfo", "me"}}),
       R"({"jsonrpc": "2.0", "id": 8, "error": {"code": -32602, "message": )"
       R"("Invalid params: clientInfo must be an object"}})"},
      {"prompt not offered: the handler's message", request(9, "prompts/get", {{"name", "nope"}}),
       R"({"jsonrpc": "2.0", "id": 9, "error": {"code": -32602, "message": )"
       R"("unknown prompt 'nope'"}})"},
      {"a handler that throws leaks nothing", request(10, "prompts/get", {{"name", "boom"}}),
       R"({"jsonrpc": "2.0", "id": 10, "error": {"code": -32603, "message": "Internal error"}})"},
      {"a tool handler that throws leaks nothing", call(11, "explode"),
       R"({"jsonrpc": "2.0", "id": 11, "error": {"code": -32603, "message": "Internal error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one(c.line), c.answer);
  }
}

TEST(Session, BatchesOnlyWhereTheProtocolHasThem) {
  // Five members that should give four answers: the notification adds none, and the bare 7 gets an
  // error without an id. The call's answer comes from another thread and must still be in the one
  // array.
  const std::string batch = "[" + request(1, "ping") + ", " +
                            notification("notifications/initialized") + ", " +
                            call(2, "echo", {{"text", "b"}}) + ", 7, " + request(3, "nope") + "]";
  const std::string invalid =
      R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"}})";
  struct Case {
    std::string_view name;
    std::optional<std::string> version;  // negotiated first, when set
    std::string line;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"2025-03-26 answers one array, in order, notifications left out",
       "2025-03-26",
       batch,
       {"[" + std::string(R"({"jsonrpc": "2.0", "id": 1, "result": {}})") + ", " +
        text_result_line(2, "b") + ", " + invalid + ", " +
        R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32601, "message": "Method not found"}})" +
        "]"}},
      {"2025-03-26 writes nothing for notifications alone",
       "2025-03-26",
       "[" + notification("notifications/initialized") + "]",
       {}},
      {"2025-03-26 refuses an empty batch", "2025-03-26", "[]", {invalid}},
      {"2025-06-18 has no batches", "2025-06-18", batch, {invalid}},
      {"2025-11-25 has no batches", "2025-11-25", batch, {invalid}},
      {"an unknown version is answered the newest, without batches",
       "2025-01-01",
       batch,
       {invalid}},
      {"before initialize there are none", std::nullopt, batch, {invalid}},
  };
  // One server serves all the cases, but each gets its own connection, since the negotiated
  // version belongs to the connection and decides whether batches are accepted.
  const Server server = make_server();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    Served served(server, recorder.writer());
    Session& session = served.session;
    if (c.version) session.handle_line(request(0, "initialize", {{"protocolVersion", *c.version}}));
    // Skips the initialize answer where there is one; without a version the count is 0 and the
    // comparison covers everything written.
    const std::size_t before = recorder.lines().size();
    session.handle_line(c.line);
    // Ends the runs before the lines are read. Waiting for a number of lines would not do here, as
    // one case expects none and there would be nothing to wait for.
    EXPECT_EQ(served.calls.close(testing::DEADLINE), 0u);
    const auto lines = recorder.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        c.answers);
  }
}

// A server on which no handler was set must answer each of these methods as unknown. The params
// hold a valid name, so the refusal can't stem from them.
TEST(Session, MethodsWithoutHandlerAreNotFound) {
  Server server("empty");
  Recorder recorder;
  Served served(server, recorder.writer());
  Session& session = served.session;
  const std::string methods[] = {"tools/list", "prompts/list", "prompts/get", "tools/call"};
  int id = 0;
  for (const auto& method : methods) {
    SCOPED_TRACE(method);
    // A new id for each method lets the last line prove that this request was answered, and not
    // merely the one before it.
    session.handle_line(request(++id, method, {{"name", "x"}}));
    EXPECT_EQ(recorder.lines().back(),
              core::json_text({{"jsonrpc", "2.0"},
                               {"id", id},
                               {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  }
}

// Includes messages that would draw an error if they had an id, such as params of the wrong kind,
// as well as cancellations of ids that aren't running, responses sent by the client and a line of
// mere white space.
TEST_F(SessionTest, NotificationsAreNeverAnswered) {
  const std::string lines[] = {
      notification("notifications/initialized"),
      notification("notifications/cancelled", {{"requestId", 99}}),
      notification("notifications/cancelled", {{"requestId", "gone"}, {"reason", "x"}}),
      notification("notifications/cancelled", Json::array()),
      notification("notifications/cancelled"),
      notification("notifications/roots/list_changed"),
      notification("tools/call", {{"name", "echo"}}),
      notification("ping"),
      R"({"jsonrpc": "2.0", "method": "x", "params": 1})",
      R"({"jsonrpc": "2.0", "id": 5, "result": {}})",
      R"({"jsonrpc": "2.0", "id": 6, "error": {"code": 1, "message": "m"}})",
      "",
      "   \r",
  };
  for (const auto& line : lines) session_.handle_line(line);
  EXPECT_EQ(one(request(1, "ping")), R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
  // The ping's answer must be the only line of the whole test. This is the check that catches a
  // stray answer, since one() returns just the last line.
  EXPECT_EQ(recorder_.lines().size(), 1u);
}

TEST_F(SessionTest, OverlongLineIsRefusedAndTheConnectionGoesOn) {
  // The error has no id, as the session is told only the limit and not the line; the number passed
  // in reappears in the message.
  session_.handle_overlong(64);
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{R"({"jsonrpc": "2.0", "error": {"code": -32600, )"
                                     R"("message": "Invalid Request: message longer than 64 )"
                                     R"(bytes"}})"});
  EXPECT_EQ(one(request(1, "ping")), R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
}

// The answer to a call whose answer line would take `size` bytes.
std::string too_large_line(const Json& id, std::size_t size) {
  // Must match the server's message to the letter, including the limit written out in it. The size
  // counts the line feed and is grouped by thousands: 9437185 reads "9,437,185".
  const std::string message = "The result is too large to send: its answer would take " +
                              core::thousands(static_cast<std::int64_t>(size)) +
                              " bytes, more than the 9,437,184 this server sends in one message "
                              "so that every MCP host can read it — narrow the request (a lower "
                              "limit, a narrower query, fewer or smaller items) and call again.";
  // The error travels as JSON text inside an ordinary tool result marked isError, not as a
  // JSON-RPC error, so the line has a result key and its inner quotes are escaped.
  const Json error = {{"error", {{"type", "ResultTooLarge"}, {"message", message}}}};
  return testing::result_line(
      id, {{"content", Json::array({{{"type", "text"}, {"text", core::json_text(error)}}})},
           {"isError", true}});
}

TEST(Session, AnAnswerLineAHostCannotReadBecomesAnErrorResult) {
  constexpr std::size_t MAX = MAX_ANSWER_LINE;
  // With its line feed, the line of a JSON result that is a text of n "x" takes
  // JSON + n bytes, and that of a content list of such a text LIST + n.
  const std::size_t JSON = text_result_line(1, R"("")").size() + 1;
  // The JSON constant is four bigger than LIST: a JSON string carries its own two quotes, and each
  // is written as \" in the line.
  const std::size_t LIST = text_result_line(1, "").size() + 1;
  const std::string e_acute = "\xC3\xA9";  // one character, written \\u00e9: 7 bytes
  std::string accents;
  // Gives 2.8 MB of UTF-8 that grows to 9.8 MB when written, so a limit applied to the unescaped
  // text would let this case through.
  for (int i = 0; i < 1'400'000; ++i) accents += e_acute;
  struct Case {
    std::string_view name;
    CallToolAnswer answer;
    bool batch;
    std::size_t size;  // of the answer line, line feed included
    bool fits;
  };
  // The sizes follow from the constants: MAX - JSON characters plus JSON bytes of frame make
  // exactly MAX, and one more character makes MAX + 1.
  const Case cases[] = {
      {"a line of exactly the limit goes out", JsonResult{.value = std::string(MAX - JSON, 'x')},
       false, MAX, true},
      {"one byte more does not", JsonResult{.value = std::string(MAX - JSON + 1, 'x')}, false,
       MAX + 1, false},
      {"the escaping counts: 2.8 MB of text take 9.8 MB", JsonResult{.value = accents}, false,
       JSON + 7 * 1'400'000, false},
      {"a content list", std::vector<TextContent>{{.text = std::string(MAX, 'x')}}, false,
       LIST + MAX, false},
      {"in a batch", JsonResult{.value = std::string(MAX - JSON + 1, 'x')}, true, MAX + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server("big");
    // The handler returns a function for the run to call, which copies out the case's answer. Both
    // lambdas hold references, which stay valid because the connection, declared later, is
    // destroyed and its runs joined before the case goes away.
    server.call_tool([&](const std::string&, const std::optional<Json>&) -> CallStart {
      return [&](std::stop_token) -> CallReply { return c.answer; };
    });
    Recorder recorder;
    Served served(server, recorder.writer());
    Session& session = served.session;
    if (c.batch) {
      session.handle_line(request(0, "initialize", {{"protocolVersion", "2025-03-26"}}));
      session.handle_line("[" + call(1, "big") + "]");
    } else {
      session.handle_line(request(0, "ping"));
      session.handle_line(call(1, "big"));
    }
    ASSERT_TRUE(recorder.wait_lines(2));
    // The host session lives on.
    session.handle_line(request(2, "ping"));
    // The ping is sent once the second line is there, so its answer becomes the third and can't
    // take index 1.
    ASSERT_TRUE(recorder.wait_lines(3));
    const std::string line = recorder.lines()[1];
    if (c.fits) {
      // Recorded lines have no line feed, while the case's size counts it; hence the + 1.
      EXPECT_EQ(line.size() + 1, c.size);
      // std::get throws if the answer is a content list, so a new case that fits must hold a
      // JsonResult or this line needs a branch.
      EXPECT_EQ(line, text_result_line(1, core::json_text(std::get<JsonResult>(c.answer).value)));
    } else {
      // In the batch the reported size is that of the single answer, MAX + 1, without the
      // brackets: an answer too large by itself is measured alone.
      EXPECT_EQ(line, c.batch ? "[" + too_large_line(1, c.size) + "]" : too_large_line(1, c.size));
      // Nothing of the line that did not fit went out.
      EXPECT_EQ(recorder.pieces_per_line()[1], 1u);
    }
  }
}

TEST(Session, ABatchLineStaysWithinTheLimitItsLargestCallAnswersGivingWay) {
  // The answer of call `id` whose JSON result is a text of n "x".
  const auto line_of = [](const Json& id, std::size_t n) {
    return text_result_line(id, core::json_text(std::string(n, 'x')));
  };
  const std::string ping = R"({"jsonrpc": "2.0", "id": "p", "result": {}})";
  // "[", "]", ", " between answers and the line feed around a ping and two
  // calls: the text of "x" the two calls' results may hold together.
  const std::size_t room = MAX_ANSWER_LINE - 7 - ping.size() - 2 * line_of(1, 0).size();
  struct Case {
    std::string_view name;
    std::vector<std::size_t> sizes;  // of the calls 1, 2, ...
    std::vector<int> replaced;       // the calls answered the error, in that order
  };
  // In the last case the calls hold 14.43 million characters; without the 4.82 million of call 2
  // there remain 9.61 million, still over the limit, so call 3 with 4.81 million goes next and
  // call 1 stays.
  const Case cases[] = {
      {"a batch of exactly the limit goes out whole", {room / 2, room - room / 2}, {}},
      {"a byte more, and the larger call gives way", {room / 2, room - room / 2 + 1}, {2}},
      {"three that fit alone but not together: the largest gives way",
       {3'000'000, 3'500'000, 3'200'000},
       {2}},
      {"two give way, the largest first", {4'800'000, 4'820'000, 4'810'000}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server("big");
    server.call_tool([](const std::string&, const std::optional<Json>& args) -> CallStart {
      const auto n = args->at("size").get<std::size_t>();
      // n is captured by value because the run happens after the handler has returned, when its
      // locals are gone.
      return [n](std::stop_token) -> CallReply { return JsonResult{.value = std::string(n, 'x')}; };
    });
    Recorder recorder;
    Served served(server, recorder.writer());
    served.session.handle_line(request(0, "initialize", {{"protocolVersion", "2025-03-26"}}));
    std::string batch = "[" + request("p", "ping");
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      batch += ", " + call(static_cast<int>(i + 1), "big", {{"size", c.sizes[i]}});
    served.session.handle_line(batch + "]");
    ASSERT_TRUE(recorder.wait_lines(2));

    // By the JSON text of the id.
    std::map<std::string, std::string> expected = {{R"("p")", ping}};
    // With n calls there are n separators of two bytes, two brackets and a line feed, which makes
    // 2 * (n + 1) + 1; two calls give the 7 used for room.
    std::size_t size = 2 * (c.sizes.size() + 1) + 1 + ping.size();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const int id = static_cast<int>(i + 1);
      std::string& line = expected[std::to_string(id)] = line_of(id, c.sizes[i]);
      size += line.size();
    }
    // The order of c.replaced matters: each error states the size the whole batch had just before
    // that answer was replaced, so the second one reports a smaller number than the first.
    for (int id : c.replaced) {
      std::string& line = expected[std::to_string(id)];
      std::string error = too_large_line(id, size);
      // The error line takes up room too, so its length is added back when the original's is taken
      // off.
      size = size - line.size() + error.size();
      line = std::move(error);
    }
    const std::string line = recorder.lines()[1];
    EXPECT_EQ(line.size() + 1, size);
    EXPECT_LE(line.size() + 1, MAX_ANSWER_LINE);
    EXPECT_EQ(recorder.pieces_per_line()[1], 1u);
    // Every id answered once, in whatever order the calls ended.
    std::map<std::string, std::string> got;
    // Parsing the array and writing each answer again gives texts comparable with the expected
    // lines, keyed by id so that the order in which the calls finish doesn't matter.
    for (const Json& answer : core::parse_json(line)) {
      // emplace reports false for a key already there, so an id answered twice fails here; a
      // missing or unexpected id fails in the comparison of the maps.
      EXPECT_TRUE(got.emplace(core::json_text(answer.at("id")), core::json_text(answer)).second);
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(Session, StopsWritingAfterAFailedWrite) {
  Server server("s");
  int writes = 0;
  // Returning false is how a writer reports failure. The count rises on each attempt, so it shows
  // whether the session tried again.
  Served served(server, [&](std::string_view, bool) {
    ++writes;
    return false;
  });
  served.session.handle_line(request(1, "ping"));
  EXPECT_TRUE(served.calls.writer().broken());
  served.session.handle_line(request(2, "ping"));
  // The second ping must not reach the writer at all: once a write has failed, the connection
  // stays broken and later answers are dropped.
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tessel::mcp
