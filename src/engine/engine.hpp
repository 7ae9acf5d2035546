// The engine client interface and the HTTP client's error model. The system
// never makes a client itself: the launcher builds the HTTP one (http_client.hpp)
// and tests use a scripted fake. A client is thread-safe and addresses one canvas.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace tessel::engine {

// The timeout settings a request was sent with, in seconds per phase; none
// for a phase without a limit.
struct Timeouts {
  std::optional<double> connect = {};  // establishing the connection
  std::optional<double> write = {};    // sending the request
  std::optional<double> pool = {};     // waiting for a free connection
  std::optional<double> read = {};     // waiting for the whole answer
  bool operator==(const Timeouts&) const = default;
};

// The request a failure belongs to.
struct Request {
  std::string method = {};  // "GET", "POST"
  std::string path = {};    // route and query, never the key
  Timeouts timeout = {};
};

// Header fields in the order they came, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name, compared without regard to case;
// null when there is none. find_header({{"Content-Type", "a"}}, "content-type")
// points at "a".
const std::string* find_header(const Headers& headers, std::string_view name);

// An engine answer.
struct Response {
  int status = 0;
  Headers headers = {};
  std::string body = {};

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body read as JSON; ValueError when it is not JSON.
  Json json() const;
};

// Base of every failure of an engine request. May carry its request, and says
// whether anything of the request may have reached the engine.
class HttpError : public Error {
 public:
  HttpError(const std::string& message, std::optional<Request> request = std::nullopt,
            bool sent = true)
      : Error(message), request_(std::move(request)), sent_(sent) {}
  std::string_view type_name() const noexcept override { return "HttpError"; }
  const std::optional<Request>& request() const { return request_; }
  // False only when no byte of the request left this process (a connection
  // never made, no free connection, a send that failed at its first byte), so
  // the engine cannot have acted on it; true whenever that cannot be ruled out.
  bool sent() const noexcept { return sent_; }

 private:
  std::optional<Request> request_;
  bool sent_;
};

// A request that ran out of time; the subclasses tell the phase.
class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
  std::string_view type_name() const noexcept override { return "TimeoutError"; }
};

#define TESSEL_TIMEOUT_KIND(Name, sent_default)                                    \
  class Name : public TimeoutError {                                               \
   public:                                                                         \
    explicit Name(const std::string& message, std::optional<Request> request = {}, \
                  bool sent = sent_default)                                        \
        : TimeoutError(message, std::move(request), sent) {}                       \
    std::string_view type_name() const noexcept override { return #Name; }         \
  }
// Nothing is sent before a connection is made or a free one is found.
TESSEL_TIMEOUT_KIND(ConnectTimeout, false);
TESSEL_TIMEOUT_KIND(WriteTimeout, true);
TESSEL_TIMEOUT_KIND(PoolTimeout, false);
TESSEL_TIMEOUT_KIND(ReadTimeout, true);
#undef TESSEL_TIMEOUT_KIND

// The engine answered with a final status outside 2xx: 400 or more, or a
// redirect (RedirectError). A long body is kept only in part (enough for the
// engine's reason), so body may be cut short.
class StatusError : public HttpError {
 public:
  StatusError(const std::string& message, Response response,
              std::optional<Request> request = std::nullopt)
      : HttpError(message, std::move(request)), response_(std::move(response)) {}
  std::string_view type_name() const noexcept override { return "StatusError"; }
  const Response& response() const { return response_; }

 private:
  Response response_;
};

// A redirect (a 3xx status), which the client never follows: the base URL
// names something other than the engine's API.
class RedirectError : public StatusError {
 public:
  using StatusError::StatusError;
  std::string_view type_name() const noexcept override { return "RedirectError"; }
};

// What broke in a request that failed on its way (a TransportError's fact).
enum class Breakage {
  unknown,       // nothing more is known
  refused,       // no connection could be made (ConnectError)
  unresolved,    // the host name has no address (ConnectError)
  send_failed,   // the connection failed while the request was being sent
  reset,         // the connection was reset while waiting for the answer
  closed_early,  // the connection closed before any answer
  cut_short,     // the connection closed in the middle of the answer
  not_http,      // the answer is not valid HTTP, or its head passes a cap
  too_large,     // a success body above the client's cap (TooLargeError)
  not_json,      // a success body that is not JSON; status() gives its status
};

// Every other failure of a request: a reset, a connection closed before the
// answer, an answer cut short or not valid HTTP, a success body that is not
// JSON. It reports the facts (breakage(), status(), sent(), stale()); the
// explanations module puts them into words.
class TransportError : public HttpError {
 public:
  TransportError(const std::string& message, std::optional<Request> request = std::nullopt,
                 bool sent = true, Breakage breakage = Breakage::unknown, bool stale = false,
                 int status = 0)
      : HttpError(message, std::move(request), sent),
        breakage_(breakage),
        stale_(stale),
        status_(status) {}
  std::string_view type_name() const noexcept override { return "TransportError"; }
  Breakage breakage() const noexcept { return breakage_; }
  // True when the request went out on a connection kept from an earlier
  // request and the engine closed it before any byte of an answer: the way an
  // engine drops a connection it held idle, which it may do before or after
  // reading what arrived, so whether it acted on the request cannot be told.
  bool stale() const noexcept { return stale_; }
  // The status of an answer whose success body was not JSON; 0 otherwise.
  int status() const noexcept { return status_; }

 private:
  Breakage breakage_;
  bool stale_;
  int status_;
};

// A connection that could not be made: refused or unreachable (breakage
// refused), or a host name without an address (breakage unresolved). Nothing
// reached the engine.
class ConnectError : public TransportError {
 public:
  explicit ConnectError(const std::string& message, std::optional<Request> request = {},
                        Breakage breakage = Breakage::refused, std::string host = {})
      : TransportError(message, std::move(request), false, breakage), host_(std::move(host)) {}
  std::string_view type_name() const noexcept override { return "ConnectError"; }
  // The engine's host, as the base URL names it; "" when not known.
  const std::string& host() const noexcept { return host_; }

 private:
  std::string host_;
};

// A success answer larger than the client accepts; it was not read.
class TooLargeError : public TransportError {
 public:
  TooLargeError(const std::string& message, std::size_t limit, std::optional<Request> request = {})
      : TransportError(message, std::move(request), true, Breakage::too_large), limit_(limit) {}
  std::string_view type_name() const noexcept override { return "TooLargeError"; }
  // The most bytes of answer body the client accepts.
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// A request ended because the thread that made it was told to stop (StopScope).
// sent() says whether any byte of it had left this process.
class Cancelled : public HttpError {
 public:
  using HttpError::HttpError;
  std::string_view type_name() const noexcept override { return "Cancelled"; }
};

// Cancellation of the engine requests one thread makes. While a StopScope lives,
// a request made on its thread ends with Cancelled as soon as `stop` is
// requested: one under way is cut off, one not yet sent is never sent. Scopes
// nest; the innermost one counts. A client that cannot be interrupted may
// ignore it.
//
//   std::stop_source stop;
//   engine::StopScope scope(stop.get_token());
//   client.get_page(id);  // another thread's stop.request_stop() ends it
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

// The token of the innermost StopScope of the calling thread; a token that is
// never stopped outside any scope.
std::stop_token current_stop() noexcept;

// True when a 404 answer carries the engine's missing-canvas signal: the canvas
// the request addressed does not exist (yet). The signal is the header
// "X-Tessel-Error" exactly "canvas_not_found", or a JSON object body whose
// "detail" is exactly "canvas not found"; any other answer, a 404 for a missing
// page or route included, is no such signal.
//   canvas_missing({.status = 404, .body = R"({"detail": "canvas not found"})"}) == true
bool canvas_missing(const Response& response);

struct ListPagesOptions {
  int limit = 50;
};

// The client of the engine's HTTP API. Every call blocks and may be made from
// several threads at once; failures are the HttpError kinds above.
class TesselClient {
 public:
  virtual ~TesselClient() = default;

  // The key lookup: {"role", "scopes", "features", "capabilities"} as the engine reports.
  virtual Json whoami() = 0;
  // The page listing of the addressed canvas: {"pages": [...], "has_more": ...}.
  virtual Json list_pages(const ListPagesOptions& options) = 0;
  // One page's detail: {"page_id", "title", "blocks": [...], ...}.
  virtual Json get_page(const std::string& page_id) = 0;
  // Runs one engine tool with its arguments; context carries the connection's
  // settings (readonly, strict, profile, key, canvas).
  virtual Json call_tool(const std::string& name, const Json& arguments, const Json& context) = 0;

  // Page writes on the addressed canvas. Each returns the page's detail after
  // the write, as get_page does.
  // Creates a page of that title and blocks ({"block_type", "text"}, ...); the
  // first page of a canvas that does not exist yet creates the canvas.
  virtual Json create_page(const std::string& title, const Json& blocks) = 0;
  // Replaces a page's title and blocks when its "updated_at" still equals
  // expected_updated_at; a stale one is refused with StatusError 409 and
  // nothing changes.
  virtual Json update_page(const std::string& page_id, const std::string& title, const Json& blocks,
                           const Json& expected_updated_at) = 0;
  // Deletes a page; StatusError 404 when there is none of that id.
  virtual void delete_page(const std::string& page_id) = 0;

  // The canvas this client addresses ("" for the engine's default).
  virtual std::string canvas() const = 0;
  // A client of the same engine that addresses another canvas.
  virtual std::shared_ptr<TesselClient> with_canvas(const std::string& canvas) const = 0;
};

}  // namespace tessel::engine
