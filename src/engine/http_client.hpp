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

#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.hpp"

namespace tessel::engine {

// Timeouts in seconds, each phase on its own; each must be a positive finite number.
// There is no connection pool (a connection per request), so "pool" has no limit.
struct HttpClientOptions {
  double connect_timeout = 5.0;  // establishing the TCP connection
  double write_timeout = 30.0;   // each send while writing the request
  double read_timeout = 60.0;    // each wait for answer bytes
  std::string canvas{};          // "" for the engine's default canvas
  std::string docs_canvas{};     // where docs tools work; "" for the engine's own setting
};

// Thread-safe: every request makes its own connection and the shared settings
// are immutable. Failures: StatusError for a status of 400 or more (with status,
// headers and body), ConnectTimeout / WriteTimeout / ReadTimeout by phase,
// ConnectError for a connection that cannot be made, TransportError for anything
// else (a connection closed early, a success body that is not JSON). Each carries
// the Request (method, path and query, timeouts); the key is in none of them.
class HttpClient : public TesselClient {
 public:
  // ValueError when the URL is not http://host:port[/prefix], when the key holds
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
  // "pool" with no limit.
  Timeouts timeouts() const;

 private:
  struct Settings;
  HttpClient(std::shared_ptr<const Settings> settings, std::string canvas);
  Json send(const std::string& method, const std::string& route, const Json* body) const;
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
