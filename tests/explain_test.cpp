/*
 * Pins the exact wording of messages that explain engine failures, timeouts and connection faults
 * to a caller. Nearly all tests keep a local table of rows holding an input and the full expected
 * text; a loop compares the two with the row's name in a SCOPED_TRACE, so a mismatch names its
 * row. The small builders wrap a body, a status or time limits into the response, error or request
 * objects the functions under test take. The texts build on one another: cleaned engine text turns
 * up inside the reason, and the reason inside the HTTP failure sentence, so one wording change can
 * break rows in several tables.
 */
#include "explain/explain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"

namespace tessel::explain {
namespace {

using engine::Request;
using engine::Response;
using engine::StatusError;
using engine::Timeouts;

// Counts copies, not bytes: 299 copies of a two-byte character give 598 bytes. An n of zero or
// less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The input is a JSON value, not a string, because the text comes from parsed answers. The rows
// with null, a number and a list show that a value which is not text gives an empty result instead
// of its dump.
TEST(Clean, Texts) {
  struct Case {
    std::string_view name;
    Json in;
    std::string out;
  };
  // Several rows fix where a redaction ends. In "tsk_a-b-. ok" the key stops at its last letter,
  // so "-." survives, while a bearer token runs to the next blank and takes its comma along. The
  // vendor prefix needs a long enough value: the 7 characters of "abc1234" stay, the 12 of
  // "abcDEF12_-x9" go. An address is replaced whole, so a key in its query goes with it, but only
  // a scheme in small letters counts. Tool names beginning with "tessel_" must survive, since
  // callers need them.
  const std::vector<Case> cases = {
      {"none", nullptr, ""},
      {"number", 5, ""},
      {"list", Json::array({"a"}), ""},
      {"whitespace collapsed", " \n a \t\n b\t ", "a b"},
      {"whitespace only", " \n\t ", ""},
      {"engine key", "key tsk_live_9fA2 leaked", "key <redacted> leaked"},
      {"engine key in capitals", "TSK_ABC1.", "<redacted>."},
      {"engine key holding a hyphen and dots", "bad tsk_AUDIT-second.third here",
       "bad <redacted> here"},
      {"engine key before a hyphen and a full stop", "key tsk_a-b-. ok", "key <redacted>-. ok"},
      {"vendor key", "sk-abcDEF12_-x9 end", "<redacted> end"},
      {"vendor prefix with a short value", "sk-abc1234 end", "sk-abc1234 end"},
      {"bearer with nothing after it", "Bearer   ", "Bearer"},
      {"bearer token with a comma", "auth Bearer abc.def, then more", "auth <redacted> then more"},
      {"bearer in small letters", "bearer\tabc", "<redacted>"},
      {"api key assignment in capitals", "got API-KEY = s3cret rest", "got <redacted> rest"},
      {"api key with a colon", "apikey:xyz", "<redacted>"},
      {"url", "see https://tessel.local/a?b=c now", "see <url> now"},
      {"url with a capital scheme", "HTTP://x.io/a", "HTTP://x.io/a"},
      {"url holding a key", "at https://x.io/a?api_key=abc ok", "at <url> ok"},
      {"bearer before a url", "Bearer https://x.io/t rest", "<redacted> rest"},
      {"tool names stay", "use tessel_page_append or tessel_docs_refresh",
       "use tessel_page_append or tessel_docs_refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::clean(c.in), c.out);
  }
}

// The limit is 300 code points, and the ellipsis comes on top of it, so a cut text is 301 code
// points long.
TEST(Clean, CutsAtDetailMax) {
  // 299 two-byte characters and one "x" make 300 code points but 599 bytes. Coming back unchanged
  // proves that the limit does not count bytes.
  const std::string exact = repeat("\u00e9", 299) + "x";
  EXPECT_EQ(detail::clean(exact), exact);
  // One code point more, 301 in all, drops the "y" and puts the ellipsis in its place.
  EXPECT_EQ(detail::clean(exact + "y"), exact + "\u2026");
  // The blank before the cut stays; the cut may fall inside a replacement.
  EXPECT_EQ(detail::clean(repeat("a", 299) + " b"), repeat("a", 299) + " \u2026");
  // Redaction runs before the cut. The letters and the blank fill 296 places, which leaves 4 for
  // "<redacted>", hence "<red". Cutting first would leave the start of the key at the end of the
  // text.
  EXPECT_EQ(detail::clean(repeat("a", 295) + " tsk_x"), repeat("a", 295) + " <red\u2026");
}

// Empty texts are dropped before the causes are counted, so {"", "a"} gets the singular "possible
// cause". With two or more, semicolons separate them and "or" stands before the last, also when
// there are just two. A single blank is not empty and still counts as a cause.
TEST(Possible, Clauses) {
  struct Case {
    std::string_view name;
    std::vector<std::string> causes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"only empty texts", {"", ""}, ""},
      {"one", {"", "a"}, "possible cause: a"},
      {"two", {"a", "b"}, "possible causes: a; or b"},
      {"four", {"a", "b", "c", "d"}, "possible causes: a; b; c; or d"},
      {"a blank stays", {" ", "b"}, "possible causes:  ; or b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(possible(c.causes), c.out);
  }
}

// The expected text is a call the reader can copy, with values written as Python literals: null
// becomes None, true becomes True, and 2.0 keeps its decimal point.
TEST(Call, Texts) {
  struct Case {
    std::string_view name;
    // No value, an empty string and "home" all leave the canvas argument out. The comparison is
    // exact, so "Home" is a canvas name like any other and is written.
    std::optional<std::string> canvas;
    // Arguments keep the order given here: n, f, x, e, l, m come out unsorted, and the canvas
    // follows after the last of them.
    CallArgs args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no arguments", std::nullopt, {}, "t()"},
      {"named canvas last", "Work", {{"a", 1}, {"b", "x"}}, "t(a=1, b='x', canvas='Work')"},
      {"Home is named", "Home", {}, "t(canvas='Home')"},
      {"home is left out", "home", {{"a", "x"}}, "t(a='x')"},
      {"empty canvas is left out", "", {{"a", "x"}}, "t(a='x')"},
      {"values in literal form",
       std::nullopt,
       {{"n", nullptr},
        {"f", true},
        {"x", 2.0},
        {"e", ""},
        {"l", Json::array()},
        {"m", {{"k", 1}}}},
       "t(n=None, f=True, x=2.0, e='', l=[], m={'k': 1})"},
      {"single quote inside", std::nullopt, {{"q", "it's"}}, "t(q=\"it's\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("t", c.canvas, c.args), c.out);
  }
}

// engine_reason takes a pointer, so callers bind the result to a local before taking its address.
// The status only has to be some error code, since the rows using this helper differ in the body
// alone.
Response with_body(std::string body, int status = 422) {
  return Response{.status = status, .headers = {}, .body = std::move(body)};
}

TEST(EngineReason, Texts) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string out;
  };
  // A reason that says no more than "not found" is worth nothing to the reader and gives an empty
  // text. That test ignores case and runs of blanks, yet "not found." with its stop is kept. In a
  // validation list the first three items are looked at before unusable ones are dropped: "skip"
  // uses up the second place, so "d" is never reached and the result is "a; c". The leading "body"
  // or "query" of a loc is left out, so ["query"] leaves no path and no colon. A missing msg reads
  // None.
  const std::vector<Case> cases = {
      {"not json", "<html>oops</html>", ""},
      {"no body", "", ""},
      {"a list", R"(["detail"])", ""},
      {"no detail", R"({"error": "x"})", ""},
      {"detail is a number", R"({"detail": 5})", ""},
      {"Not Found", R"({"detail": "Not Found"})", ""},
      {"not found with blanks", R"({"detail": "  not \n found "})", ""},
      {"not found with a stop", R"({"detail": "not found."})", "not found."},
      {"a text, cleaned", R"({"detail": "bad  key Bearer abc"})", "bad key <redacted>"},
      {"validation list",
       R"({"detail": [{"loc": ["body", "blocks", 2, "type"], "msg": "field required"},
                      {"loc": ["query"], "msg": "bad limit"}]})",
       "blocks.2.type: field required; bad limit"},
      {"first three items", R"({"detail": [{"msg": "a"}, "skip", {"msg": "c"}, {"msg": "d"}]})",
       "a; c"},
      {"texts only", R"({"detail": ["a", "b"]})", ""},
      {"no msg", R"({"detail": [{"loc": ["body", "x"]}, {}]})", "x: None; None"},
      {"msg in text form", R"({"detail": [{"loc": ["body", true], "msg": 3}]})", "True: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = with_body(c.body);
    EXPECT_EQ(engine_reason(&response), c.out);
  }
  // A null pointer stands for a failure without any response and gives the same empty text as a
  // useless body.
  EXPECT_EQ(engine_reason(nullptr), "");
}

// Shows that the reason passes through the same cut as other cleaned text. The 600 characters lose
// their last blank to the cleaning, and the remaining 599 are cut to 300 plus the ellipsis.
TEST(EngineReason, LongReasonIsCut) {
  const Response response = with_body(R"({"detail": ")" + repeat("ab ", 200) + R"("})");
  const std::string reason = engine_reason(&response);
  // cp_len counts code points. The byte size would be 303, because the ellipsis takes three bytes
  // in UTF-8.
  EXPECT_EQ(core::cp_len(reason), 301u);
  // 100 copies of "ab " are exactly 300 code points, so the kept part ends in a blank, and that
  // blank stays in front of the ellipsis.
  EXPECT_EQ(reason, core::cp_prefix(repeat("ab ", 100), 300) + "\u2026");
}

TEST(NotFound, Sentences) {
  struct Case {
    std::string_view name;
    // No value, an empty string and "home" are all worded as "the home workspace". Another name is
    // printed bare, whereas the ident is quoted and switches to double quotes when it holds a
    // single one.
    std::optional<std::string> canvas;
    // Empty causes are dropped here as well. When none is left, as with {""}, the semicolon in
    // front of the clause goes too, and the sentence ends after the canvas.
    std::vector<std::string> causes;
    // No value and an empty string both drop the closing "To see what exists" sentence.
    std::optional<std::string> next;
    std::string ident;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"full",
       "Work",
       {"it was deleted", "the id or name does not exist in this canvas"},
       "t(canvas='Work')",
       "Plan",
       "no page 'Plan' in canvas Work; possible causes: it was deleted; or the id or name does "
       "not exist in this canvas. To see what exists: t(canvas='Work')."},
      {"home",
       "home",
       {"it was deleted"},
       std::nullopt,
       "Plan",
       "no page 'Plan' in the home workspace; possible cause: it was deleted."},
      {"no canvas, empty next call",
       std::nullopt,
       {"x"},
       "",
       "Plan",
       "no page 'Plan' in the home workspace; possible cause: x."},
      {"empty canvas",
       "",
       {"x"},
       std::nullopt,
       "Plan",
       "no page 'Plan' in the home workspace; possible cause: x."},
      {"single quote in the ident",
       "Work",
       {"x"},
       std::nullopt,
       "Bob's",
       "no page \"Bob's\" in canvas Work; possible cause: x."},
      {"no cause left",
       "Work",
       {""},
       "t()",
       "Plan",
       "no page 'Plan' in canvas Work. To see what exists: t()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(not_found("page", c.ident, c.canvas, c.causes, c.next), c.out);
  }
}

// The time limits travel inside the request that an exception carries. That is where the budget is
// looked up, so an exception built without a request has none to report.
Request sent_with(Timeouts timeouts) { return Request{"POST", "/v1/tools/t", std::move(timeouts)}; }

// The limits differ from one another, so a budget taken from the wrong phase shows up as a wrong
// number. The pool has no limit on purpose: its phase is known while its budget is not.
const Timeouts SETTINGS = {.connect = 5.0, .write = 2.5, .pool = std::nullopt, .read = 30};

TEST(TimeoutPhase, ByKind) {
  struct Case {
    std::string_view name;
    // Held by pointer so that the dynamic type survives. The functions receive a plain
    // std::exception reference and have to find the kind of timeout at run time; a std::exception
    // stored by value would be sliced and every row would look the same.
    std::shared_ptr<std::exception> exc;
    std::string phase;
    std::optional<double> budget;
  };
  // The general TimeoutError carries the full settings and still gets "unknown" and no budget,
  // because nothing tells which of the limits ran out. The last two rows lack a budget for
  // different reasons: one has no request, the other a request with no limits set.
  const std::vector<Case> cases = {
      {"connect", std::make_shared<engine::ConnectTimeout>("c", sent_with(SETTINGS)), "connect",
       5.0},
      {"write", std::make_shared<engine::WriteTimeout>("w", sent_with(SETTINGS)), "write", 2.5},
      {"pool has no limit", std::make_shared<engine::PoolTimeout>("p", sent_with(SETTINGS)), "pool",
       std::nullopt},
      {"read", std::make_shared<engine::ReadTimeout>("r", sent_with(SETTINGS)), "read", 30.0},
      {"general timeout", std::make_shared<engine::TimeoutError>("t", sent_with(SETTINGS)),
       "unknown", std::nullopt},
      {"no timeout", std::make_shared<std::runtime_error>("x"), "unknown", std::nullopt},
      {"no request", std::make_shared<engine::ReadTimeout>("r"), "read", std::nullopt},
      {"no settings", std::make_shared<engine::ReadTimeout>("r", sent_with({})), "read",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeout_phase(*c.exc), c.phase);
    // Passes the expected phase, not the one just computed, so a wrong phase fails one check and
    // does not blur this one.
    EXPECT_EQ(detail::budget(*c.exc, c.phase), c.budget);
  }
  // The phase argument picks the limit, not the type of the exception: a ReadTimeout with a limit
  // of 30 has no budget when asked for "unknown".
  EXPECT_EQ(detail::budget(engine::ReadTimeout("r", sent_with(SETTINGS)), "unknown"), std::nullopt);
}

// The message has three parts that vary on their own: the phase with its budget, what that phase
// means, and advice that depends on whether the call writes.
TEST(Timeout, Texts) {
  // These exceptions are locals because the table below stores bare pointers to them; they must
  // stay alive until the loop has run.
  const engine::ReadTimeout read30("r", sent_with({.read = 30.0}));
  // Shows the rounding of the budget to six significant digits: 12.3456789 is printed as 12.3457,
  // while whole numbers appear without a decimal point, as in "30 s".
  const engine::ReadTimeout odd("r", sent_with({.read = 12.3456789}));
  const engine::ReadTimeout read_none("r", sent_with({.read = std::nullopt}));
  const engine::ConnectTimeout connect5("c", sent_with({.connect = 5}));
  const engine::WriteTimeout write("w");
  const engine::PoolTimeout pool("p");
  // Not an engine timeout at all, so it exercises the wording for the unknown phase.
  const std::runtime_error unknown("boom");
  struct Case {
    std::string_view name;
    std::string_view tool;
    const std::exception* exc;
    bool writes;
    TimeoutOptions options;
    std::string out;
  };
  const std::string head30 =
      "tessel_page_append timed out in the read phase (30 s budget): the engine did not answer "
      "in time after receiving the request.";
  const std::string search_read =
      "tessel_search timed out in the read phase: the engine did not answer in time after "
      "receiving the request.";
  // Has no end mark on purpose. The rows continue it either with ", or use tessel_search" or with
  // "; if it keeps timing out, raise" and the variable's name.
  const std::string retrieval =
      " A read is safe to retry. This verb scores every candidate the canvas yields, whatever "
      "token_budget or max_items asks for, so narrowing the request may not shorten it";
  // For a write the phase decides the advice. After a connect or pool timeout nothing was sent, so
  // a retry is safe; in the write phase part of the request may have arrived; after a read or
  // unknown timeout the write may have been applied, and the text asks for a check first. For a
  // read a retry is fine in the shown phases, but the hint to narrow the request appears only once
  // the engine could have been working on it. The "retrieval" class changes the advice only for a
  // read in the read phase, and its spelling must match exactly.
  const std::vector<Case> cases = {
      {"write, read phase, no read call",
       "tessel_page_append",
       &read30,
       true,
       {},
       head30 + " The engine received this write and may have APPLIED it. Check before retrying "
                "(read what it would have changed) — a blind retry can apply it twice."},
      {"write, read phase, read call",
       "tessel_page_append",
       &read30,
       true,
       {.read_call = "tessel_page_get(page_id='p1')"},
       head30 + " The engine received this write and may have APPLIED it. Check before "
                "retrying: tessel_page_get(page_id='p1') — a blind retry can apply it twice."},
      {"empty read call counts as none",
       "tessel_page_append",
       &read30,
       true,
       {.read_call = ""},
       head30 + " The engine received this write and may have APPLIED it. Check before retrying "
                "(read what it would have changed) — a blind retry can apply it twice."},
      {"odd budget",
       "tessel_search",
       &odd,
       false,
       {},
       "tessel_search timed out in the read phase (12.3457 s budget): the engine did not answer "
       "in time after receiving the request. A read is safe to retry; if it keeps timing out, "
       "narrow the request."},
      {"odd budget with env",
       "tessel_search",
       &odd,
       false,
       {.budget_env = "TESSEL_READ_S"},
       "tessel_search timed out in the read phase (12.3457 s budget, set by TESSEL_READ_S): the "
       "engine did not answer in time after receiving the request. A read is safe to retry; if "
       "it keeps timing out, narrow the request."},
      {"env without budget",
       "tessel_search",
       &read_none,
       false,
       {.budget_env = "TESSEL_READ_S"},
       "tessel_search timed out in the read phase (budget set by TESSEL_READ_S): the engine did "
       "not answer in time after receiving the request. A read is safe to retry; if it keeps "
       "timing out, narrow the request."},
      {"empty env counts as none",
       "tessel_search",
       &read_none,
       false,
       {.budget_env = ""},
       search_read + " A read is safe to retry; if it keeps timing out, narrow the request."},
      {"connect on a write",
       "tessel_page_append",
       &connect5,
       true,
       {},
       "tessel_page_append timed out in the connect phase (5 s budget): the connection to the "
       "engine was never established. Nothing reached the engine, so the write was not "
       "applied; retrying is safe."},
      {"write phase on a write",
       "tessel_page_append",
       &write,
       true,
       {},
       "tessel_page_append timed out in the write phase: sending the request to the engine did "
       "not finish. The engine may have received part of the request; check before retrying."},
      {"pool on a read",
       "tessel_search",
       &pool,
       false,
       {},
       "tessel_search timed out in the pool phase: no free connection to the engine became "
       "available. A read is safe to retry."},
      {"pool on a write: nothing was sent, as after a connect timeout",
       "tessel_page_append",
       &pool,
       true,
       {},
       "tessel_page_append timed out in the pool phase: no free connection to the engine became "
       "available. Nothing reached the engine, so the write was not applied; retrying is safe."},
      {"unknown on a read",
       "tessel_search",
       &unknown,
       false,
       {},
       "tessel_search timed out in the unknown phase: the request did not complete in time. A "
       "read is safe to retry; if it keeps timing out, narrow the request."},
      {"unknown on a write",
       "tessel_page_append",
       &unknown,
       true,
       {},
       "tessel_page_append timed out in the unknown phase: the request did not complete in "
       "time. The engine received this write and may have APPLIED it. Check before retrying "
       "(read what it would have changed) — a blind retry can apply it twice."},
      {"retrieval without env",
       "tessel_search",
       &read_none,
       false,
       {.budget_class = "retrieval"},
       search_read + retrieval + ", or use tessel_search, which is faster."},
      {"retrieval with env",
       "tessel_search",
       &read_none,
       false,
       {.budget_class = "retrieval", .budget_env = "TESSEL_READ_S"},
       "tessel_search timed out in the read phase (budget set by TESSEL_READ_S): the engine did "
       "not answer in time after receiving the request." +
           retrieval +
           "; if it keeps timing out, raise TESSEL_READ_S, or use tessel_search, which is "
           "faster."},
      {"retrieval on a write",
       "tessel_page_append",
       &write,
       true,
       {.budget_class = "retrieval"},
       "tessel_page_append timed out in the write phase: sending the request to the engine did "
       "not finish. The engine may have received part of the request; check before retrying."},
      {"retrieval on a connect",
       "tessel_search",
       &connect5,
       false,
       {.budget_class = "retrieval"},
       "tessel_search timed out in the connect phase (5 s budget): the connection to the engine "
       "was never established. A read is safe to retry."},
      {"Retrieval is no class",
       "tessel_search",
       &read_none,
       false,
       {.canvas = "Work", .budget_class = "Retrieval"},
       search_read + " A read is safe to retry; if it keeps timing out, narrow the request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeout(c.tool, *c.exc, c.writes, c.options), c.out);
  }
}

// Without a body there is no reason to quote, so the expected sentence ends after the phrase for
// the status.
StatusError status(int code, std::string body = "") {
  return StatusError("HTTP", Response{.status = code, .headers = {}, .body = std::move(body)});
}

// The first key has no prefix that a pattern could recognise, so it can only be found because it
// was registered. The second has a known prefix and also holds a hyphen and a dot, which must not
// leave its tail behind.
TEST(HttpFailure, TheKeyIsRedactedWhateverItsForm) {
  // What the launcher registers at start; an engine that echoes it back.
  for (const std::string key : {"AUDIT-PLAINKEY-7f3a9c", "tsk_AUDIT-second.third"}) {
    SCOPED_TRACE(key);
    // Registration has to come before the message is built. The test does not take the key out
    // again afterwards.
    core::add_secret(key);
    // The closing quote and brace are added after the key, so the body is valid JSON; otherwise no
    // reason would be read from it and the redaction would not be exercised.
    const StatusError rejected(
        "401", {.status = 401, .body = R"({"detail": "rejected credentials: )" + key + "\"}"});
    EXPECT_EQ(http_failure("tessel_search", rejected, false),
              "tessel_search: Tessel returned HTTP 401 (the API key was rejected) — the engine "
              "says: rejected credentials: <redacted>.");
  }
}

TEST(HttpFailure, Texts) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    StatusError exc;
    bool writes;
    std::string out;
  };
  // The warning after a server error needs both a write and a status of 500 or more: 499 on a
  // write and 500 on a read go without it. A 404 lists four possible causes only when the engine
  // gives no reason of its own. "not found" counts as none, whereas "canvas not found" is quoted
  // and the list is dropped.
  const std::vector<Case> cases = {
      {"unlisted status", "tessel_search", status(418), false,
       "tessel_search: Tessel returned HTTP 418 (the request failed)."},
      {"503 after a write", "tessel_page_append", status(503), true,
       "tessel_page_append: Tessel returned HTTP 503 (the engine is not available right now). A "
       "server error after a write does not prove nothing was written; read before retrying."},
      {"500 on a read", "tessel_search", status(500), false,
       "tessel_search: Tessel returned HTTP 500 (the engine hit an internal error)."},
      {"500 exactly after a write: 500 or more gets the warning", "tessel_page_append", status(500),
       true,
       "tessel_page_append: Tessel returned HTTP 500 (the engine hit an internal error). A server "
       "error after a write does not prove nothing was written; read before retrying."},
      {"409 on a write", "tessel_page_append", status(409), true,
       "tessel_page_append: Tessel returned HTTP 409 (the write conflicted with the current "
       "state)."},
      {"499 on a write", "tessel_page_append", status(499), true,
       "tessel_page_append: Tessel returned HTTP 499 (the request failed)."},
      {"422 with a reason", "tessel_page_create",
       status(422,
              R"({"detail": [{"loc": ["body", "blocks", 2, "type"], "msg": "field required"}]})"),
       false,
       "tessel_page_create: Tessel returned HTTP 422 (the arguments failed validation) — the "
       "engine says: blocks.2.type: field required."},
      {"reason ending in a stop", "tessel_search", status(400, R"({"detail": "bad query."})"),
       false,
       "tessel_search: Tessel returned HTTP 400 (the request was invalid) — the engine "
       "says: bad query.."},
      {"404 saying only not found", "tessel_page_get", status(404, R"({"detail": "not found"})"),
       false,
       "tessel_page_get: Tessel returned HTTP 404 (the thing addressed was not found); possible "
       "causes: the id or name does not exist in this canvas; it was deleted; the canvas itself "
       "no longer exists; or this engine does not serve that route (an older or differently "
       "configured engine)."},
      {"404 with a reason", "tessel_page_get", status(404, R"({"detail": "canvas not found"})"),
       false,
       "tessel_page_get: Tessel returned HTTP 404 (the thing addressed was not found) — the "
       "engine says: canvas not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_failure(c.tool, c.exc, c.writes), c.out);
    // Naming a canvas must not change a single row, the 404 ones included.
    EXPECT_EQ(http_failure(c.tool, c.exc, c.writes, "Work"), c.out);
  }
}

// What matters is whether the request may have reached the engine. If it did not, a retry is safe
// even for a write; if it did, a read may be repeated but a write must be checked first.
TEST(ConnectionFailure, SaysWhatIsKnown) {
  using engine::TransportError;
  // The same POST serves reads and writes alike, so the advice must come from the writes flag and
  // not from the HTTP method.
  const Request post{"POST", "/v1/tools/t", {}};
  struct Case {
    std::string_view name;
    std::shared_ptr<engine::HttpError> exc;
    bool writes;
    std::string out;  // after "t: "
  };
  // The third constructor argument of TransportError says whether the request was sent, and the
  // fifth whether the connection was a kept one. The last row is a bare HttpError that knows
  // neither; for it the text assumes the worse case, that the request went out.
  const std::vector<Case> cases = {
      {"nothing sent, a write", std::make_shared<TransportError>("x", post, false), true,
       "the connection to the Tessel engine failed before anything was sent — nothing reached "
       "the engine, so retrying is safe."},
      {"a refused connection", std::make_shared<engine::ConnectError>("x", post), true,
       "could not connect to the Tessel engine — the Tessel app is not running or not reachable "
       "at the configured address. Nothing reached the engine, so retrying is safe once Tessel is "
       "running."},
      {"a host name that does not resolve",
       std::make_shared<engine::ConnectError>("x", post, engine::Breakage::unresolved,
                                              "tessel.lan"),
       true,
       "could not connect to the Tessel engine — the host name 'tessel.lan' cannot be resolved, "
       "so the configured address is mistyped or the name service is not answering. Nothing "
       "reached the engine, so retrying is safe once the name resolves."},
      {"a kept connection dropped, a read",
       std::make_shared<TransportError>("x", post, true, engine::Breakage::reset, true), false,
       "the request went out on a kept-alive connection that the Tessel engine closed before any "
       "answer — a read is safe to retry."},
      {"a reset on a new connection, a read",
       std::make_shared<TransportError>("x", post, true, engine::Breakage::reset), false,
       "the request was sent to the Tessel engine, but the connection was reset — a read is safe "
       "to retry."},
      {"a failure of no known kind, a write", std::make_shared<engine::HttpError>("x", post), true,
       "the request was sent to the Tessel engine, but the connection to the engine failed — the "
       "engine may have APPLIED this write. Check before retrying (read what it would have "
       "changed) — a blind retry can apply it twice."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection_failure("t", *c.exc, c.writes), "t: " + c.out);
  }
}

// The short form gets neither a tool name nor a writes flag, so it speaks of the engine only. The
// host name "h" of the second row is not repeated in the text.
TEST(Failure, ANameThatDoesNotResolveIsToldApartFromAnEngineThatIsNotRunning) {
  struct Case {
    std::string_view name;
    engine::ConnectError exc;
    std::string out;
  };
  const Case cases[] = {
      {"refused", engine::ConnectError("x"),
       "The Tessel engine could not be reached — check that the Tessel app is running, then "
       "retry."},
      {"unresolved", engine::ConnectError("x", std::nullopt, engine::Breakage::unresolved, "h"),
       "The Tessel engine's host name cannot be resolved — check the engine address tessel-mcp "
       "was started with, then retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.exc), c.out);
  }
}

TEST(TransportReason, NamesWhatBroke) {
  using engine::Breakage;
  struct Case {
    std::string_view name;
    // A pointer to the base type lets ConnectError and TooLargeError rows share the table without
    // losing what they add.
    std::shared_ptr<engine::TransportError> exc;
    std::string out;
  };
  // A plain error with nothing known falls back to the general sentence. For an unresolved name
  // the host is quoted when the exception has it and described otherwise. The not_json row passes
  // its status, 201, after the kept-connection flag; it shows that even a success status is
  // reported as a failure when the body cannot be parsed.
  const std::vector<Case> cases = {
      {"nothing known", std::make_shared<engine::TransportError>("x"),
       "the connection to the engine failed"},
      {"refused", std::make_shared<engine::ConnectError>("x"), "the engine is not reachable"},
      {"a host name that does not resolve",
       std::make_shared<engine::ConnectError>("x", std::nullopt, Breakage::unresolved,
                                              "tessel.lan"),
       "the host name 'tessel.lan' cannot be resolved"},
      {"an unresolved name whose host is not known",
       std::make_shared<engine::ConnectError>("x", std::nullopt, Breakage::unresolved),
       "the engine's host name cannot be resolved"},
      {"too large", std::make_shared<engine::TooLargeError>("x", 8), "the answer was too large"},
      {"send failed",
       std::make_shared<engine::TransportError>("x", std::nullopt, true, Breakage::send_failed),
       "the connection failed while sending the request"},
      {"closed early",
       std::make_shared<engine::TransportError>("x", std::nullopt, true, Breakage::closed_early),
       "the connection closed before the engine answered"},
      {"cut short",
       std::make_shared<engine::TransportError>("x", std::nullopt, true, Breakage::cut_short),
       "the engine's answer was cut short"},
      {"not HTTP",
       std::make_shared<engine::TransportError>("x", std::nullopt, true, Breakage::not_http),
       "the engine's answer is not valid HTTP"},
      {"not JSON, with its status",
       std::make_shared<engine::TransportError>("x", std::nullopt, true, Breakage::not_json, false,
                                                201),
       "the engine answered HTTP 201 with a body that is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport_reason(*c.exc), c.out);
  }
}

}  // namespace
}  // namespace tessel::explain
