/*
 * Turns failures of engine calls into sentences that say what happened and whether a retry makes
 * sense. timeout(), http_failure() and connection_failure() each word one family of failure for a
 * named tool, and their advice turns on whether the call writes and how far the request got.
 * failure() is the general fallback, and failure_reason() gives a short clause. Exceptions are
 * sorted by dynamic_cast, where a derived type must be tested before its base. Text taken from an
 * engine's answer goes through engine_reason() and detail::clean(), which redact and shorten it
 * before it is quoted.
 */
#include "explain/explain.hpp"

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/regex.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"

namespace tessel::explain {
namespace {

// A function-local static: the pattern is compiled on the first call and shared afterwards, and
// the language makes that first initialisation thread-safe.
const core::Regex& secretish() {
  static const core::Regex re(detail::SECRETISH, {.ignore_case = true});
  return re;
}

const core::Regex& url() {
  static const core::Regex re(detail::URL);
  return re;
}

// An empty string counts as absent, so callers can pass one without leaving a gap in a sentence,
// such as "set by" with no name after it.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// None, "" and "home" stand for the home workspace; any other canvas is named.
bool named(const std::optional<std::string>& canvas) {
  return present(canvas) && *canvas != "home";
}

// A phase that is not listed gets the words of the last row, so PHASE_MEANS must not be empty and
// its last row has to suit an unknown phase.
std::string_view phase_means(std::string_view phase) {
  for (const auto& [name, means] : detail::PHASE_MEANS) {
    if (name == phase) return means;
  }
  return detail::PHASE_MEANS.back().second;
}

// Gives the words in brackets after a status code; a code without a row gets the general phrase,
// so the result is not empty for an unlisted code.
std::string_view status_words(int status) {
  for (const auto& [code, words] : detail::STATUS_WORDS) {
    if (code == status) return words;
  }
  return "the request failed";
}

// One item of a validation detail list: "loc.without.first: msg", or msg alone.
std::string detail_part(const Json& item) {
  std::string location;
  const auto loc = item.find("loc");
  // The size test also makes std::next valid. A loc of ["body", "user", "name"] gives "user.name",
  // while ["body"] alone leaves location empty and the message stands by itself.
  if (loc != item.end() && loc->is_array() && loc->size() > 1) {
    std::vector<std::string> names;
    for (auto it = std::next(loc->begin()); it != loc->end(); ++it) {
      names.push_back(core::text_form(*it));
    }
    location = core::join(names, ".");
  }
  const auto msg = item.find("msg");
  const std::string message =
      msg == item.end() || msg->is_null() ? std::string("None") : core::text_form(*msg);
  return location.empty() ? message : location + ": " + message;
}

// Matches T and whatever derives from it, which is why the order of rows in the table below
// matters.
template <class T>
bool is(const std::exception& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}

// A host name without an address: its own failure, never "not running".
bool unresolved(const std::exception& e) {
  const auto* t = dynamic_cast<const engine::TransportError*>(&e);
  return t != nullptr && t->breakage() == engine::Breakage::unresolved;
}

// An exception that is not an HttpError gives false, so it passes this row and ends at the
// internal-error text of failure().
bool nothing_sent(const std::exception& e) {
  const auto* http = dynamic_cast<const engine::HttpError*>(&e);
  return http != nullptr && !http->sent();
}

// The sentence for each kind of engine failure that no tool explained; the
// first kind that matches wins, so a phase comes before the timeout base and
// the base before HttpError.
struct FailureText {
  // A plain function pointer, so that instances of is<T> and the hand-written tests fit one
  // constexpr table.
  bool (*matches)(const std::exception&);
  std::string_view message;
};
// unresolved stands before nothing_sent, which would otherwise advise checking the app when the
// host name is at fault. nothing_sent stands before plain HttpError, whose text warns that the
// call may have run. A new row belongs above any row that matches a base of its type.
constexpr FailureText FAILURE_TEXTS[] = {
    {is<engine::ConnectTimeout>,
     "The Tessel engine could not be reached in time — check that the Tessel app is running, "
     "then retry."},
    {is<engine::WriteTimeout>,
     "Sending the call to the Tessel engine took too long — retry once; if it fails again, send "
     "less content per call."},
    {is<engine::PoolTimeout>,
     "Every connection to the Tessel engine was busy — retry in a moment, with fewer calls at "
     "once."},
    {is<engine::ReadTimeout>,
     "The Tessel engine did not answer in time — the call may still have run, so check its "
     "effect before retrying a write."},
    {is<engine::TimeoutError>, "The call to the Tessel engine timed out — retry once."},
    {is<engine::TooLargeError>,
     "The Tessel engine's answer was larger than this server accepts — narrow the request."},
    {unresolved,
     "The Tessel engine's host name cannot be resolved — check the engine address tessel-mcp "
     "was started with, then retry."},
    {nothing_sent,
     "The Tessel engine could not be reached — check that the Tessel app is running, then "
     "retry."},
    {is<engine::HttpError>,
     "The connection to the Tessel engine broke after the call was sent — the call may still "
     "have run, so check its effect before retrying a write."},
};

}  // namespace

// Joins causes into one clause without a closing full stop, which the caller adds. Empty causes
// are dropped first: "a", "", "b", "c" gives "possible causes: a; b; or c", one cause gives the
// singular form, and none gives an empty string.
std::string possible(const std::vector<std::string>& causes) {
  std::vector<std::string> kept;
  for (const std::string& cause : causes) {
    if (!cause.empty()) kept.push_back(cause);
  }
  if (kept.empty()) return "";
  if (kept.size() == 1) return "possible cause: " + kept.front();
  // Copied before pop_back(), which destroys the element.
  const std::string last = kept.back();
  kept.pop_back();
  return "possible causes: " + core::join(kept, "; ") + "; or " + last;
}

// Renders a call as text, such as tool(name=value, canvas=...). The canvas comes last and is left
// out for the home workspace, the same rule by which not_found() names the place.
std::string call(std::string_view tool, const std::optional<std::string>& canvas,
                 const CallArgs& arguments) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : arguments) parts.push_back(name + "=" + core::literal(value));
  if (named(canvas)) parts.push_back("canvas=" + core::literal(*canvas));
  return std::string(tool) + "(" + core::join(parts, ", ") + ")";
}

// Returns what the engine said about a failure, or "" when there is nothing worth quoting: no
// response, a body that is not JSON, no usable detail, or a bare "not found". http_failure()
// relies on the empty result to offer its own causes.
std::string engine_reason(const engine::Response* response) {
  if (response == nullptr) return "";
  Json body;
  try {
    body = response->json();
  } catch (const std::exception&) {
    // A body that cannot be parsed must not replace the failure being explained with a second
    // exception.
    return "";
  }
  // Stays null unless the body is an object with a detail. clean() turns any value that is not a
  // string into "", so null, numbers and nested objects need no test of their own here.
  Json detail = nullptr;
  if (body.is_object()) {
    const auto it = body.find("detail");
    if (it != body.end()) detail = *it;
  }
  if (detail.is_array()) {
    std::vector<std::string> parts;
    std::size_t seen = 0;
    for (const Json& item : detail) {
      // Counts items looked at, not parts kept: with a plain string first and three objects after
      // it, the string is skipped, two objects are used and the third is not reached.
      if (seen++ == 3) break;
      if (item.is_object()) parts.push_back(detail_part(item));
    }
    // Replaces the array with a string, because clean() would discard an array.
    detail = parts.empty() ? std::string() : core::join(parts, "; ");
  }
  std::string cleaned = detail::clean(detail);
  // A bare "Not Found" repeats the status, so it is dropped; for a 404 the list of possible causes
  // then takes its place.
  if (cleaned.empty() || core::lower(cleaned) == "not found") return "";
  return cleaned;
}

// Builds the message for an id that does not exist: the place first, then the causes if there are
// any, then the call that lists what exists. Without causes or a next call it is a single short
// sentence.
std::string not_found(std::string_view kind, std::string_view ident,
                      const std::optional<std::string>& canvas,
                      const std::vector<std::string>& causes,
                      const std::optional<std::string>& next_call) {
  const std::string place = named(canvas) ? "canvas " + *canvas : "the home workspace";
  std::string text =
      "no " + std::string(kind) + " " + core::literal(std::string(ident)) + " in " + place;
  const std::string clause = possible(causes);
  if (!clause.empty()) text += "; " + clause;
  text += ".";
  if (present(next_call)) text += " To see what exists: " + *next_call + ".";
  return text;
}

// The names returned here are the keys that phase_means() and detail::budget() look up, so a new
// phase has to be added in those places as well. Any other exception, timeout or not, gives
// "unknown".
std::string timeout_phase(const std::exception& exc) {
  if (dynamic_cast<const engine::ConnectTimeout*>(&exc)) return "connect";
  if (dynamic_cast<const engine::WriteTimeout*>(&exc)) return "write";
  if (dynamic_cast<const engine::PoolTimeout*>(&exc)) return "pool";
  if (dynamic_cast<const engine::ReadTimeout*>(&exc)) return "read";
  return "unknown";
}

// Composes the message in two halves: the phase with its time budget, then advice on retrying. The
// advice depends on how much of the request can have reached the engine in that phase and on
// whether the call writes.
std::string timeout(std::string_view tool, const std::exception& exc, bool writes,
                    const TimeoutOptions& options) {
  const std::string phase = timeout_phase(exc);
  // Empty when the exception carries no request or the phase is unknown; the text then names just
  // the variable that sets the budget, if there is one.
  const std::optional<double> seconds = detail::budget(exc, phase);
  const bool env = present(options.budget_env);

  std::string text = std::string(tool) + " timed out in the " + phase + " phase";
  if (seconds) {
    text += " (" + core::format_seconds(*seconds) + " s budget";
    if (env) text += ", set by " + *options.budget_env;
    text += ")";
  } else if (env) {
    text += " (budget set by " + *options.budget_env + ")";
  }
  text += ": " + std::string(phase_means(phase)) + ".";

  // In these phases the engine may already hold the whole request. "unknown" is counted among them
  // because nothing rules that out.
  const bool late = phase == "read" || phase == "unknown";
  if (writes && late) {
    // The strongest warning, since a repeat could apply the write twice. It names the call that
    // reads the result back when the caller supplied one.
    text += " The engine received this write and may have APPLIED it. Check before retrying";
    text += present(options.read_call) ? ": " + *options.read_call
                                       : std::string(" (read what it would have changed)");
    text += " — a blind retry can apply it twice.";
  } else if (writes && (phase == "connect" || phase == "pool")) {
    // Connecting and waiting for a free connection both come before the first byte is sent, so the
    // write cannot have been applied.
    text += " Nothing reached the engine, so the write was not applied; retrying is safe.";
  } else if (writes) {
    // Just the write phase gets here: the late phases, connect and pool were taken by the branches
    // above.
    text += " The engine may have received part of the request; check before retrying.";
  } else if (late && options.budget_class == "retrieval") {
    text +=
        " A read is safe to retry. This verb scores every candidate the canvas yields, whatever "
        "token_budget or max_items asks for, so narrowing the request may not shorten it";
    // The advice to raise the budget appears only when the name of the variable is known.
    if (env) text += "; if it keeps timing out, raise " + *options.budget_env;
    text += ", or use tessel_search, which is faster.";
  } else if (late) {
    text += " A read is safe to retry; if it keeps timing out, narrow the request.";
  } else {
    // Reached by reads that timed out in the connect, pool or write phase.
    text += " A read is safe to retry.";
  }
  return text;
}

std::string http_failure(std::string_view tool, const engine::StatusError& exc, bool writes,
                         const std::optional<std::string>& /*canvas*/) {
  const engine::Response& response = exc.response();
  const int status = response.status;
  const std::string reason = engine_reason(&response);
  std::string text = std::string(tool) + ": Tessel returned HTTP " + std::to_string(status) + " (" +
                     std::string(status_words(status)) + ")";
  if (!reason.empty()) {
    // The engine's own words win; the general causes are offered for a 404 without any, and other
    // statuses get no guess.
    text += " — the engine says: " + reason;
  } else if (status == 404) {
    text += "; " + possible({"the id or name does not exist in this canvas", "it was deleted",
                             "the canvas itself no longer exists",
                             "this engine does not serve that route (an older or differently "
                             "configured engine)"});
  }
  text += ".";
  // A 5xx can follow a change already made, so a write gets this extra sentence; a 4xx does not.
  if (writes && status >= 500) {
    text +=
        " A server error after a write does not prove nothing was written; read before retrying.";
  }
  return text;
}

// Words a failure of the connection by testing from the most specific case to the most general.
// The order carries meaning: once the `sent()` test is passed, the remaining branches assume that
// the request went out, and their advice for writes turns from retrying to checking first.
std::string connection_failure(std::string_view tool, const engine::HttpError& exc, bool writes) {
  const std::string head(tool);
  if (unresolved(exc)) {
    // The reference cast cannot throw here, because unresolved() has just found the exception to
    // be a TransportError. The test precedes ConnectError, since transport_reason() shows that an
    // unresolved name can arrive as one, and "not running" would mislead.
    return head + ": could not connect to the Tessel engine — " +
           transport_reason(dynamic_cast<const engine::TransportError&>(exc)) +
           ", so the configured address is mistyped or the name service is not answering. "
           "Nothing reached the engine, so retrying is safe once the name resolves.";
  }
  if (dynamic_cast<const engine::ConnectError*>(&exc)) {
    return head +
           ": could not connect to the Tessel engine — the Tessel app is not running or not "
           "reachable at the configured address. Nothing reached the engine, so retrying is safe "
           "once Tessel is running.";
  }
  // Tested before `sent()`, as the remedy is to correct the configured address whatever became of
  // the request.
  if (const auto* redirect = dynamic_cast<const engine::RedirectError*>(&exc)) {
    return head + ": the address given as --engine-url answered HTTP " +
           std::to_string(redirect->response().status) +
           ", a redirect — tessel-mcp follows no redirects, so --engine-url must be the Tessel "
           "engine's own address; " +
           (writes ? "whether this write was applied cannot be told, so check before retrying "
                     "(read what it would have changed) once the user has corrected it."
                   : "retrying will not help until the user corrects it.");
  }
  // From here on a failure is known to have come after at least part of the request was sent.
  if (!exc.sent()) {
    return head +
           ": the connection to the Tessel engine failed before anything was sent — nothing "
           "reached the engine, so retrying is safe.";
  }
  // The words for a write rest on the size limit failing success answers alone, as Link does: it
  // cuts an error body at its cap instead of raising too_large.
  if (const auto* large = dynamic_cast<const engine::TooLargeError*>(&exc)) {
    return head + ": the Tessel engine's answer is larger than the " +
           core::thousands(static_cast<std::int64_t>(large->limit())) +
           " bytes this server accepts — " +
           (writes ? "the engine reported success, so the write was applied; do not retry it, "
                     "read what it changed instead."
                   : "narrow the request (fewer items, a smaller page) and retry.");
  }
  // Null for an HttpError of another kind, so both uses below test it; the general wording then
  // comes from the first row of BREAKAGE_WORDS.
  const auto* transport = dynamic_cast<const engine::TransportError*>(&exc);
  const std::string guess =
      " Check before retrying (read what it would have changed) — a blind "
      "retry can apply it twice.";
  // A closed idle connection leaves open whether the engine read the request, so a write is told
  // to check, while a read may simply be repeated.
  if (transport != nullptr && transport->stale()) {
    return head +
           ": the request went out on a kept-alive connection that the Tessel engine closed "
           "before any answer — " +
           (writes ? "an engine closes a connection it holds idle this way, before or after "
                     "reading what arrived, so whether this write was applied cannot be told." +
                         guess
                   : std::string("a read is safe to retry."));
  }
  const std::string reason = transport != nullptr
                                 ? transport_reason(*transport)
                                 : std::string(detail::BREAKAGE_WORDS.front().second);
  return head + ": the request was sent to the Tessel engine, but " + reason +
         (writes ? " — the engine may have APPLIED this write." + guess
                 : std::string(" — a read is safe to retry."));
}

// Returns a clause without a full stop, to be set inside a longer sentence. Two kinds are handled
// before the table because their words need data from the exception: the host name, or the HTTP
// status.
std::string transport_reason(const engine::TransportError& exc) {
  if (exc.breakage() == engine::Breakage::unresolved) {
    // The host is known to ConnectError alone, so another TransportError, or an empty host, gets
    // the wording without a name.
    const auto* connect = dynamic_cast<const engine::ConnectError*>(&exc);
    return connect != nullptr && !connect->host().empty()
               ? "the host name " + core::quote(connect->host()) + " cannot be resolved"
               : std::string("the engine's host name cannot be resolved");
  }
  if (exc.breakage() == engine::Breakage::not_json) {
    return "the engine answered HTTP " + std::to_string(exc.status()) +
           " with a body that is not JSON";
  }
  for (const auto& [breakage, words] : detail::BREAKAGE_WORDS) {
    if (breakage == exc.breakage()) return std::string(words);
  }
  // A kind of breakage missing from the table gets its first row, so that row must fit any broken
  // connection and the table must not be empty.
  return std::string(detail::BREAKAGE_WORDS.front().second);
}

// Gives a short clause for use inside another message. Timeouts of any phase share one wording,
// and a 401 is singled out because it points at the API key.
std::string failure_reason(const std::exception& exc) {
  if (dynamic_cast<const engine::TimeoutError*>(&exc)) return "the engine did not answer in time";
  if (const auto* s = dynamic_cast<const engine::StatusError*>(&exc)) {
    const int status = s->response().status;
    return status == 401 ? "the engine rejected the API key (HTTP 401)"
                         : "the engine answered HTTP " + std::to_string(status);
  }
  if (const auto* t = dynamic_cast<const engine::TransportError*>(&exc)) {
    return transport_reason(*t);
  }
  // Names the type alone; what() is not quoted, so unreviewed text from an unforeseen exception
  // stays out of the message.
  return core::error_type_name(exc);
}

// The last resort when no tool has explained a failure. StatusError is handled apart from the
// table because its sentence includes the code, while the table holds fixed texts.
std::string failure(const std::exception& exc) {
  if (const auto* status = dynamic_cast<const engine::StatusError*>(&exc)) {
    return "The Tessel engine refused the call (HTTP " + std::to_string(status->response().status) +
           ") — check the arguments and the ids they came from before retrying.";
  }
  // The first matching row wins; an exception that matches none is reported as an internal error
  // of the tool.
  for (const auto& text : FAILURE_TEXTS) {
    if (text.matches(exc)) return std::string(text.message);
  }
  return "The tool failed with an internal error — retry once; if it fails again, tell the "
         "user.";
}

namespace detail {

std::string clean(const Json& value) {
  if (!value.is_string()) return "";
  // The literal key first: the patterns know only its usual shapes.
  std::string text = secretish().sub(core::redact_secrets(value.get<std::string>()), "<redacted>");
  // Runs after the secrets are replaced and also turns line breaks and runs of blanks into single
  // spaces, so the quoted text stays on one line.
  text = core::join(core::split_ws(url().sub(text, "<url>")), " ");
  // Shortening comes last: a key cut in half earlier might no longer match and would be shown in
  // part. The limit counts code points, so no UTF-8 character is split, and the ellipsis adds one
  // beyond DETAIL_MAX.
  if (core::cp_len(text) > DETAIL_MAX) text = core::cp_prefix(text, DETAIL_MAX) + "\u2026";
  return text;
}

// Looks up the time limit that applied to the phase in the request attached to the exception. No
// HttpError, no request or a phase of "unknown" gives nullopt, and timeout() then leaves the
// number out.
std::optional<double> budget(const std::exception& exc, std::string_view phase) {
  const auto* http = dynamic_cast<const engine::HttpError*>(&exc);
  if (http == nullptr || !http->request()) return std::nullopt;
  const engine::Timeouts& settings = http->request()->timeout;
  if (phase == "connect") return settings.connect;
  if (phase == "write") return settings.write;
  if (phase == "pool") return settings.pool;
  if (phase == "read") return settings.read;
  return std::nullopt;
}

}  // namespace detail
}  // namespace tessel::explain
