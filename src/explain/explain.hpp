// Short agent-facing texts for failed engine requests: what failed and why, then
// advice on retrying or on what to read first. Whatever the engine said is
// cleaned first (key-like text becomes "<redacted>", URLs become "<url>").
// Every function is pure, logs nothing and raises nothing of its own.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "engine/engine.hpp"

namespace tessel::explain {

// The arguments of a call text, in the order they are shown.
using CallArgs = std::vector<std::pair<std::string, Json>>;

// The clause listing possible causes; empty causes are dropped.
// possible({"a"}) == "possible cause: a"; possible({"a", "b", "c"}) ==
// "possible causes: a; b; or c"; possible({}) == "".
std::string possible(const std::vector<std::string>& causes);

// The call text of a tool call: arguments as name=literal, then the canvas when
// it is named (a non-empty text other than "home").
// call("t", "Work", {{"a", 1}, {"b", "x"}}) == "t(a=1, b='x', canvas='Work')".
std::string call(std::string_view tool, const std::optional<std::string>& canvas = std::nullopt,
                 const CallArgs& arguments = {});

// The engine's own reason for a failed request, from the "detail" of its JSON
// body (a text, or a list of {"loc", "msg"} items of which the first three are
// used), cleaned; "" when there is none, the body is not JSON, or it says only
// "not found". Example: a detail [{"loc": ["body", "blocks", 2, "type"], "msg":
// "field required"}] gives "blocks.2.type: field required".
std::string engine_reason(const engine::Response* response);

// The sentence for a thing that does not exist.
// not_found("page", "Plan", "Work", {"it was deleted"}, "t(canvas='Work')") ==
// "no page 'Plan' in canvas Work; possible cause: it was deleted. To see what
// exists: t(canvas='Work')." With no surviving cause the sentence is
// "no page 'Plan' in canvas Work."
std::string not_found(std::string_view kind, std::string_view ident,
                      const std::optional<std::string>& canvas,
                      const std::vector<std::string>& causes,
                      const std::optional<std::string>& next_call = std::nullopt);

// The phase of a timeout: "connect", "write", "pool" or "read" for the engine
// client's four timeout kinds, "unknown" for any other failure.
std::string timeout_phase(const std::exception& exc);

struct TimeoutOptions {
  std::optional<std::string> canvas{};        // accepted; no effect on the text
  std::optional<std::string> read_call{};     // a call text that reads what a write changed
  std::optional<std::string> budget_class{};  // "retrieval" changes the read advice
  std::optional<std::string> budget_env{};    // the variable that sets the budget
};

// A request that ran out of time, told by phase, budget and meaning, with advice
// that depends on `writes`. Example: "tessel_search timed out in the pool phase:
// no free connection to the engine became available. A read is safe to retry."
std::string timeout(std::string_view tool, const std::exception& exc, bool writes,
                    const TimeoutOptions& options = {});

// A request the engine answered with an error status. Example: "tessel_search:
// Tessel returned HTTP 418 (the request failed)." `canvas` has no effect.
std::string http_failure(std::string_view tool, const engine::StatusError& exc, bool writes,
                         const std::optional<std::string>& canvas = std::nullopt);

// A request that failed on its way rather than by time or an error status: no
// connection, a redirect, a connection that broke or closed, an answer that is
// no valid HTTP or too large. It says what is known: whether anything reached
// the engine and, for a write, whether it may have been applied. Example:
// "tessel_search: the connection to the Tessel engine failed before anything
// was sent — nothing reached the engine, so retrying is safe."
std::string connection_failure(std::string_view tool, const engine::HttpError& exc, bool writes);

// What broke, in words, for a request that failed on its way: "the connection
// was reset", "the engine is not reachable", "the host name 'tessel.lan' cannot
// be resolved", "the engine answered HTTP 200 with a body that is not JSON";
// "the connection to the engine failed" when nothing more is known.
std::string transport_reason(const engine::TransportError& exc);

// A short clause for a failed engine request, for a line that names no tool:
// "the engine did not answer in time", "the engine rejected the API key (HTTP
// 401)", "the engine answered HTTP 500", "the engine is not reachable",
// transport_reason for another broken request (a host name that does not
// resolve among them), or the error's type name.
std::string failure_reason(const std::exception& exc);

// The sentence for a failure that reached the agent without a tool's own
// explanation, by kind: a status failure names its status, a timeout its
// phase; anything that is no engine failure is an internal error. Never the
// error's own text. Example: "The Tessel engine did not answer in time — the
// call may still have run, so check its effect before retrying a write."
std::string failure(const std::exception& exc);

namespace detail {

// The most code points of cleaned text kept; a longer text is cut and "…" added.
inline constexpr std::size_t DETAIL_MAX = 300;
// Key-like text, matched ignoring case: an engine key ("tsk_" and runs of word
// characters joined by "-" or ".", so "tsk_a-b.c" goes whole), a vendor secret
// key ("sk-..."), a bearer token, an api-key assignment.
inline constexpr std::string_view SECRETISH =
    R"(tsk_\w+(?:[.-]+\w+)*|sk-[A-Za-z0-9_-]{8,}|Bearer\s+\S+|api[_-]?key\s*[=:]\s*\S+)";
// A URL with a lower-case http or https scheme.
inline constexpr std::string_view URL = R"(https?://\S+)";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> PHASE_MEANS = {{
    {"connect", "the connection to the engine was never established"},
    {"write", "sending the request to the engine did not finish"},
    {"pool", "no free connection to the engine became available"},
    {"read", "the engine did not answer in time after receiving the request"},
    {"unknown", "the request did not complete in time"},
}};

inline constexpr std::array<std::pair<int, std::string_view>, 12> STATUS_WORDS = {{
    {400, "the request was invalid"},
    {401, "the API key was rejected"},
    {403, "the request was refused for this key or canvas"},
    {404, "the thing addressed was not found"},
    {409, "the write conflicted with the current state"},
    {413, "the payload is too large"},
    {422, "the arguments failed validation"},
    {429, "too many requests (rate limit)"},
    {500, "the engine hit an internal error"},
    {502, "a gateway in front of the engine failed"},
    {503, "the engine is not available right now"},
    {504, "a gateway in front of the engine timed out"},
}};

// The words of each breakage but not_json, whose words name its status.
inline constexpr std::array<std::pair<engine::Breakage, std::string_view>, 8> BREAKAGE_WORDS = {{
    {engine::Breakage::unknown, "the connection to the engine failed"},
    {engine::Breakage::refused, "the engine is not reachable"},
    {engine::Breakage::send_failed, "the connection failed while sending the request"},
    {engine::Breakage::reset, "the connection was reset"},
    {engine::Breakage::closed_early, "the connection closed before the engine answered"},
    {engine::Breakage::cut_short, "the engine's answer was cut short"},
    {engine::Breakage::not_http, "the engine's answer is not valid HTTP"},
    {engine::Breakage::too_large, "the answer was too large"},
}};

// Engine text made safe and short: "" for a value that is no text; the
// process's registered secrets (core::add_secret) and then key-like text
// redacted, then URLs replaced, whitespace collapsed, cut to DETAIL_MAX code
// points. clean(" a\n\tb ") == "a b"; clean("see https://x/y") == "see <url>".
std::string clean(const Json& value);

// The timeout in seconds the failed request had for the phase, or none when the
// failure carries no request or the phase has no limit ("unknown" never has).
std::optional<double> budget(const std::exception& exc, std::string_view phase);

}  // namespace detail
}  // namespace tessel::explain
