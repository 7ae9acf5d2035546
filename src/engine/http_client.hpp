// The engine client over HTTP, for the launcher: one base URL
// (http://host:port[/prefix]) and an API key sent as a bearer token. Routes:
//   GET  /v1/whoami
//   GET  /v1/canvases/{canvas}/pages?limit=N
//   GET  /v1/canvases/{canvas}/pages/{page_id}
//   POST   /v1/canvases/{canvas}/pages            body {"title", "blocks"}
//   PUT    /v1/canvases/{canvas}/pages/{page_id}  body {"title", "blocks", "expected_updated_at"}
//   DELETE /v1/canvases/{canvas}/pages/{page_id}
//   POST /v1/tools/{name}   body {"arguments", "context", "canvas"[, "docs_canvas"]}
// The engine's default canvas ("") is addressed as "home". Every outside value
// in a URL is percent-encoded as one path segment or query value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "engine/engine.hpp"
#include "engine/lookup.hpp"

namespace tessel::engine {

// The most bytes of a success body a client accepts unless told otherwise.
inline constexpr std::size_t DEFAULT_MAX_ANSWER_BYTES = std::size_t{64} << 20;
// Of an error body only this much is read: the engine's reason is in its start.
inline constexpr std::size_t ERROR_BODY_BYTES = std::size_t{64} << 10;
// Idle connections a client keeps unless told otherwise.
inline constexpr std::size_t DEFAULT_MAX_IDLE = 8;

// An engine base URL taken apart.
struct BaseUrl {
  std::string host;    // without brackets: "127.0.0.1", "::1"
  int port = 0;        // 1 to 65535
  std::string origin;  // "http://host:port", brackets kept: "http://[::1]:4319"
  std::string prefix;  // "" or the path prefix without a final "/": "/api"

  bool operator==(const BaseUrl&) const = default;
};

// Takes apart http://host:port[/prefix], an IPv6 host in brackets:
// parse_base_url("http://127.0.0.1:4319/api/") is {"127.0.0.1", 4319,
// "http://127.0.0.1:4319", "/api"}. ValueError for anything else (another
// scheme, no port or one outside 1-65535, user info, a query, a character that is
// not unreserved in the prefix); the message never repeats the URL.
BaseUrl parse_base_url(std::string_view url);

// Timeouts in seconds, each phase on its own; each must be a positive finite
// number. A phase's limit covers the whole phase, not each wait in it. Idle
// connections are kept for reuse but never waited for, so "pool" has no limit.
struct HttpClientOptions {
  double connect_timeout = 5.0;  // looking the host up and establishing the TCP connection
  double write_timeout = 30.0;   // sending the whole request
  double read_timeout = 60.0;    // from the request sent until the whole answer is read
  // A success body above it fails with TooLargeError, unread.
  std::size_t max_answer_bytes = DEFAULT_MAX_ANSWER_BYTES;
  // When set, a reading of `clock` past which no request of this client (or of
  // one made from it by with_canvas) runs: each phase gets at most the time
  // that is left.
  std::optional<double> deadline{};
  std::string canvas{};       // "" for the engine's default canvas
  std::string docs_canvas{};  // where docs tools work; "" for the engine's own setting
  // The most idle connections kept for reuse: as many as requests run at
  // once, or every request past it pays for a new connection.
  std::size_t max_idle = DEFAULT_MAX_IDLE;
  // When set, call_tool reads a result's lists and objects below its top as
  // kept texts (core::KeepOptions) by these rules: for results that are
  // written out again rather than looked into. The page routes read trees.
  std::optional<core::KeepOptions> kept_results{};
  // The clock, in seconds, that the phases' limits and the deadline are
  // measured on.
  std::function<double()> clock = core::monotonic_seconds;
  // How the engine's host name is looked up.
  Resolver resolver = system_resolver();
};

// Thread-safe: the settings are immutable and the idle connections sit in a
// pool under a lock, shared with the clients made by with_canvas(). A kept
// connection is checked before it is used again, and one the engine closed or
// wrote to unasked is dropped. A request that fails on a kept connection
// before any byte of an answer arrived (the engine closed it just then) is
// sent once more on a new connection when nothing of it went out, or when it
// is a GET, whose repeat cannot change what it reads; a POST, PUT or DELETE
// that went out is never sent again: a write may have been applied, a
// conditional one would then read as stale, a delete as not found. Requests
// honour the calling thread's StopScope: one under way is cut off, one not yet
// sent is never sent (Cancelled). Failures: StatusError for a final status
// outside 2xx (RedirectError for a 3xx, which is never followed), with status,
// headers and at most ERROR_BODY_BYTES of body; ConnectTimeout / WriteTimeout /
// ReadTimeout by phase (a host-name lookup that runs out of time is a connect
// timeout); ConnectError for a host name that does not resolve or a connection
// that cannot be made;
// TooLargeError for a success body above the cap; TransportError for anything
// else (a reset, a close before or during the answer, stale() when that came
// on a kept connection before any answer, an answer that is not HTTP or
// switches protocols, a success body that is not JSON). Each carries the
// Request (method, path and query, the limits each phase got) and says whether
// anything was sent; the key is in none of them. A success body is read as
// JSON while it arrives and is never held whole.
class HttpClient : public TesselClient {
 public:
  // ValueError when parse_base_url refuses the URL, when the key holds
  // a control character, or when a timeout is not a positive finite number.
  HttpClient(const std::string& base_url, const std::string& api_key,
             const HttpClientOptions& options = {});

  Json whoami() override;
  Json list_pages(const ListPagesOptions& options) override;
  // ValueError for an empty page id.
  Json get_page(const std::string& page_id) override;
  // ValueError for an empty tool name.
  Json call_tool(const std::string& name, const Json& arguments, const Json& context) override;
  Json create_page(const std::string& title, const Json& blocks) override;
  // ValueError for an empty page id (also for delete_page).
  Json update_page(const std::string& page_id, const std::string& title, const Json& blocks,
                   const Json& expected_updated_at) override;
  void delete_page(const std::string& page_id) override;
  std::string canvas() const override { return canvas_; }
  std::shared_ptr<TesselClient> with_canvas(const std::string& canvas) const override;

  // The timeout settings every request is sent with: connect, write, read, and
  // pool with no limit.
  Timeouts timeouts() const;

 private:
  struct Settings;
  class Pool;
  HttpClient(std::shared_ptr<const Settings> settings, std::string canvas);
  // body: the request's JSON text, or null for none.
  Json send(const std::string& method, const std::string& route, const std::string* body,
            const core::KeepOptions* keep = nullptr) const;
  std::string canvas_segment() const;
  std::string page_route(const std::string& page_id) const;

  std::shared_ptr<const Settings> settings_;
  std::string canvas_;
};

namespace detail {

// The text percent-encoded as one path segment or query value: every byte but
// A-Z a-z 0-9 "-" "." "_" "~" becomes %XX, and a value of "." or ".." has its
// dots encoded too, so it is never a dot segment. encode_segment("a/b?c") ==
// "a%2Fb%3Fc"; encode_segment("..") == "%2E%2E".
std::string encode_segment(std::string_view text);

}  // namespace detail
}  // namespace tessel::engine
