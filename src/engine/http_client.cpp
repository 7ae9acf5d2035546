#include "engine/http_client.hpp"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "core/format.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace tessel::engine {

struct HttpClient::Settings {
  std::string host;
  int port = 0;
  std::string origin;  // "http://host:port", for messages
  std::string prefix;  // "" or "/api", no final "/"
  std::string key;
  HttpClientOptions options;
};

namespace {

const core::Regex& base_url_pattern() {
  // host, IPv6 host in brackets, port, optional path prefix of unreserved characters.
  static const core::Regex re(
      R"(http://(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9.-]+)):([0-9]{1,5})((?:/[A-Za-z0-9._~-]*)*)\z)");
  return re;
}

void check_timeout(double seconds, const char* name) {
  if (!std::isfinite(seconds) || seconds <= 0) {
    throw ValueError(std::string("the engine client's ") + name +
                     " timeout must be a positive number of seconds");
  }
}

template <typename SetTimeout>
void apply_timeout(double seconds, SetTimeout set) {
  const double whole = std::floor(seconds);
  set(static_cast<time_t>(whole), static_cast<time_t>((seconds - whole) * 1e6));
}

// A failed send or wait: Kind when it lasted the phase's whole limit (a poll wakes
// no earlier than its limit), otherwise a TransportError saying what broke.
template <typename Kind>
[[noreturn]] void raise_timed_out(const std::string& what, double elapsed, double limit,
                                  std::string_view waited, std::string_view phase,
                                  std::string_view broke, const Request& request) {
  if (elapsed >= 0.9 * limit) {
    throw Kind(what + ": " + std::string(waited) + " " + core::format_seconds(limit) + " s (" +
                   std::string(phase) + " timeout)",
               request);
  }
  throw TransportError(what + ": " + std::string(broke), request);
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

namespace detail {

std::string encode_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const bool dots = text == "." || text == "..";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) && !dots) {
      out.push_back(ch);
    } else {
      out += {'%', HEX[c >> 4], HEX[c & 0xF]};
    }
  }
  return out;
}

}  // namespace detail

HttpClient::HttpClient(const std::string& base_url, const std::string& api_key,
                       const HttpClientOptions& options) {
  const auto m = base_url_pattern().match(base_url);
  const int port = m ? std::stoi(*m->groups[2]) : 0;
  if (!m || port < 1 || port > 65535) {
    // The URL is not repeated: a mistyped one may hold a secret.
    throw ValueError(
        "the engine URL must have the form http://host:port or http://host:port/prefix");
  }
  for (const char ch : api_key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) throw ValueError("the API key must not hold control characters");
  }
  check_timeout(options.connect_timeout, "connect");
  check_timeout(options.write_timeout, "write");
  check_timeout(options.read_timeout, "read");

  auto settings = std::make_shared<Settings>();
  settings->host = m->groups[0] ? *m->groups[0] : *m->groups[1];
  settings->port = port;
  settings->origin = "http://" + (m->groups[0] ? "[" + settings->host + "]" : settings->host) +
                     ":" + *m->groups[2];
  settings->prefix = *m->groups[3];
  while (!settings->prefix.empty() && settings->prefix.back() == '/') settings->prefix.pop_back();
  settings->key = api_key;
  settings->options = options;
  settings_ = std::move(settings);
  canvas_ = options.canvas;
}

HttpClient::HttpClient(std::shared_ptr<const Settings> settings, std::string canvas)
    : settings_(std::move(settings)), canvas_(std::move(canvas)) {}

std::shared_ptr<TesselClient> HttpClient::with_canvas(const std::string& canvas) const {
  return std::shared_ptr<HttpClient>(new HttpClient(settings_, canvas));
}

Timeouts HttpClient::timeouts() const {
  const HttpClientOptions& o = settings_->options;
  return {{"connect", o.connect_timeout},
          {"write", o.write_timeout},
          {"pool", std::nullopt},
          {"read", o.read_timeout}};
}

std::string HttpClient::canvas_segment() const {
  return detail::encode_segment(canvas_.empty() ? "home" : canvas_);
}

Json HttpClient::whoami() { return send("GET", "/v1/whoami", nullptr); }

Json HttpClient::list_pages(const ListPagesOptions& options) {
  return send("GET",
              "/v1/canvases/" + canvas_segment() + "/pages?limit=" + std::to_string(options.limit),
              nullptr);
}

Json HttpClient::get_page(const std::string& page_id) {
  return send("GET", page_route(page_id), nullptr);
}

Json HttpClient::call_tool(const std::string& name, const Json& arguments, const Json& context) {
  if (name.empty()) throw ValueError("the tool name must not be empty");
  Json body = {{"arguments", arguments},
               {"context", context},
               {"canvas", canvas_.empty() ? "home" : canvas_}};
  if (!settings_->options.docs_canvas.empty()) body["docs_canvas"] = settings_->options.docs_canvas;
  return send("POST", "/v1/tools/" + detail::encode_segment(name), &body);
}

std::string HttpClient::page_route(const std::string& page_id) const {
  if (page_id.empty()) throw ValueError("the page id must not be empty");
  return "/v1/canvases/" + canvas_segment() + "/pages/" + detail::encode_segment(page_id);
}

Json HttpClient::create_page(const std::string& title, const Json& blocks) {
  const Json body = {{"title", title}, {"blocks", blocks}};
  return send("POST", "/v1/canvases/" + canvas_segment() + "/pages", &body);
}

Json HttpClient::update_page(const std::string& page_id, const std::string& title,
                             const Json& blocks, const Json& expected_updated_at) {
  const Json body = {
      {"title", title}, {"blocks", blocks}, {"expected_updated_at", expected_updated_at}};
  return send("PUT", page_route(page_id), &body);
}

void HttpClient::delete_page(const std::string& page_id) {
  send("DELETE", page_route(page_id), nullptr);
}

Json HttpClient::send(const std::string& method, const std::string& route, const Json* body) const {
  const Settings& s = *settings_;
  const HttpClientOptions& o = s.options;
  Request request{method, s.prefix + route, timeouts()};
  const std::string what = method + " " + request.path;

  // A client per request: httplib's client may not be shared by concurrent requests.
  httplib::Client cli(s.host, s.port);
  cli.set_keep_alive(false);
  cli.set_url_encode(false);  // the path is encoded already
  apply_timeout(o.connect_timeout,
                [&](time_t sec, time_t usec) { cli.set_connection_timeout(sec, usec); });
  apply_timeout(o.write_timeout,
                [&](time_t sec, time_t usec) { cli.set_write_timeout(sec, usec); });
  apply_timeout(o.read_timeout, [&](time_t sec, time_t usec) { cli.set_read_timeout(sec, usec); });
  httplib::Headers headers = {{"Accept", "application/json"}};
  if (!s.key.empty()) headers.emplace("Authorization", "Bearer " + s.key);

  const auto start = std::chrono::steady_clock::now();
  httplib::Result res = [&] {
    const std::string text = body ? core::json_text(*body) : std::string();
    if (method == "POST") return cli.Post(request.path, headers, text, "application/json");
    if (method == "PUT") return cli.Put(request.path, headers, text, "application/json");
    if (method == "DELETE") return cli.Delete(request.path, headers);
    return cli.Get(request.path, headers);
  }();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!res) {
    // httplib reports a timed-out send or wait like a broken connection; only
    // the time spent tells them apart.
    switch (res.error()) {
      case httplib::Error::ConnectionTimeout:
        throw ConnectTimeout(what + ": no connection to the engine within " +
                                 core::format_seconds(o.connect_timeout) + " s (connect timeout)",
                             request);
      case httplib::Error::Connection:
        throw ConnectError(what + ": could not connect to the engine at " + s.origin, request);
      case httplib::Error::Write:
        raise_timed_out<WriteTimeout>(what, elapsed, o.write_timeout,
                                      "sending the request did not finish within", "write",
                                      "the connection failed while sending the request", request);
      case httplib::Error::Read:
        raise_timed_out<ReadTimeout>(what, elapsed, o.read_timeout,
                                     "no answer from the engine within", "read",
                                     "the connection closed before the engine answered", request);
      default:
        throw TransportError(
            what + ": the request failed (" + httplib::to_string(res.error()) + ")", request);
    }
  }

  if (res->status >= 400) {
    Response response{res->status, {res->headers.begin(), res->headers.end()}, res->body};
    throw StatusError(what + ": HTTP " + std::to_string(res->status), std::move(response),
                      std::move(request));
  }
  if (core::is_blank(res->body)) return nullptr;
  std::optional<Json> answer = core::try_parse_json(res->body);
  if (!answer) {
    throw TransportError(what + ": the engine answered HTTP " + std::to_string(res->status) +
                             " with a body that is not JSON",
                         std::move(request));
  }
  return std::move(*answer);
}

}  // namespace tessel::engine
