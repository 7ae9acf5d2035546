#include "engine/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "engine/wire.hpp"

namespace tessel::engine {

// Idle kept-alive connections, the most recently used last.
class HttpClient::Pool {
 public:
  static constexpr double IDLE_SECONDS = 4.0;  // older ones may be closed by the engine any moment

  Pool(std::size_t max_idle, std::function<double()> clock)
      : max_idle_(max_idle), clock_(std::move(clock)) {}

  // The most recently used idle connection that is still sound, or none. The
  // ones found closed, written to unasked or idle too long are dropped.
  std::optional<detail::Link> take() TESSEL_EXCLUDES(mu_) {
    std::vector<detail::Link> dropped;  // closed after the lock is let go
    const double now = clock_();
    core::MutexLock lock(mu_);
    while (!idle_.empty()) {
      detail::Link link = std::move(idle_.back());
      idle_.pop_back();
      if (now - link.idle_since < IDLE_SECONDS && link.idle_ok()) {
        return link;
      }
      dropped.push_back(std::move(link));
    }
    return std::nullopt;
  }
  // Keeps the connection unless max_idle are kept already.
  void put(detail::Link link) TESSEL_EXCLUDES(mu_) {
    link.idle_since = clock_();
    core::MutexLock lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(link));
  }

 private:
  const std::size_t max_idle_;
  const std::function<double()> clock_;
  core::Mutex mu_;
  std::vector<detail::Link> idle_ TESSEL_GUARDED_BY(mu_);
};

struct HttpClient::Settings {
  std::string host;
  int port = 0;
  std::string origin;  // "http://host:port", for messages and the Host header
  std::string prefix;  // "" or "/api", no final "/"
  std::string key;
  HttpClientOptions options;
  std::shared_ptr<Pool> pool;
};

namespace {

void check_timeout(double seconds, const char* name) {
  if (!std::isfinite(seconds) || seconds <= 0) {
    throw ValueError(std::string("the engine client's ") + name +
                     " timeout must be a positive number of seconds");
  }
}

// The fact of a wire fault that is no timeout, cap or stop, and its name in
// the error's message.
std::pair<Breakage, std::string_view> breakage_of(detail::Fault fault) {
  switch (fault) {
    case detail::Fault::write_broke:
      return {Breakage::send_failed, "send failed"};
    case detail::Fault::reset:
      return {Breakage::reset, "reset"};
    case detail::Fault::closed_early:
      return {Breakage::closed_early, "closed early"};
    case detail::Fault::cut_short:
      return {Breakage::cut_short, "cut short"};
    default:
      return {Breakage::not_http, "not HTTP"};
  }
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
  BaseUrl url = parse_base_url(base_url);
  for (const char ch : api_key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) throw ValueError("the API key must not hold control characters");
  }
  check_timeout(options.connect_timeout, "connect");
  check_timeout(options.write_timeout, "write");
  check_timeout(options.read_timeout, "read");

  auto settings = std::make_shared<Settings>();
  settings->host = std::move(url.host);
  settings->port = url.port;
  settings->origin = std::move(url.origin);
  settings->prefix = std::move(url.prefix);
  settings->key = api_key;
  settings->options = options;
  if (!settings->options.clock) settings->options.clock = core::monotonic_seconds;
  if (!settings->options.resolver) settings->options.resolver = system_resolver();
  settings->pool = std::make_shared<Pool>(options.max_idle, settings->options.clock);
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
  return {.connect = o.connect_timeout,
          .write = o.write_timeout,
          .pool = std::nullopt,
          .read = o.read_timeout};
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
  // The JSON text of {"arguments", "context", "canvas"[, "docs_canvas"]}, written
  // from the values as they are: no copy of them in a tree of its own.
  std::string body = R"({"arguments": )";
  core::append_json_text(body, arguments);
  body += R"(, "context": )";
  core::append_json_text(body, context);
  body += R"(, "canvas": )";
  body += core::json_quote(canvas_.empty() ? "home" : canvas_);
  if (const std::string& docs = settings_->options.docs_canvas; !docs.empty()) {
    body += R"(, "docs_canvas": )";
    body += core::json_quote(docs);
  }
  body += '}';
  const auto& keep = settings_->options.kept_results;
  return send("POST", "/v1/tools/" + detail::encode_segment(name), &body, keep ? &*keep : nullptr);
}

std::string HttpClient::page_route(const std::string& page_id) const {
  if (page_id.empty()) throw ValueError("the page id must not be empty");
  return "/v1/canvases/" + canvas_segment() + "/pages/" + detail::encode_segment(page_id);
}

Json HttpClient::create_page(const std::string& title, const Json& blocks) {
  const std::string body = core::json_text(Json{{"title", title}, {"blocks", blocks}});
  return send("POST", "/v1/canvases/" + canvas_segment() + "/pages", &body);
}

Json HttpClient::update_page(const std::string& page_id, const std::string& title,
                             const Json& blocks, const Json& expected_updated_at) {
  const std::string body = core::json_text(
      Json{{"title", title}, {"blocks", blocks}, {"expected_updated_at", expected_updated_at}});
  return send("PUT", page_route(page_id), &body);
}

void HttpClient::delete_page(const std::string& page_id) {
  send("DELETE", page_route(page_id), nullptr);
}

namespace {

// The error of a wire fault. Its message holds the facts alone (the request,
// what failed, the limit, the host); the explanations module words them.
[[noreturn]] void throw_wire_error(const detail::WireError& e, const std::string& what,
                                   Request request, const std::string& host,
                                   const std::string& origin, std::size_t cap, bool stale) {
  using detail::Fault;
  // Read before `request` moves into the error.
  const auto timeout = [&](const char* phase, const std::optional<double>& limit) {
    return what + ": " + phase + " timeout (" + core::format_seconds(limit.value_or(0)) + " s)";
  };
  switch (e.fault) {
    case Fault::refused:
      throw ConnectError(what + ": refused (" + origin + ")", std::move(request));
    case Fault::unresolved:
      throw ConnectError(what + ": unresolved (" + host + ")", std::move(request),
                         Breakage::unresolved, host);
    case Fault::connect_timeout:
      throw ConnectTimeout(timeout("connect", request.timeout.connect), std::move(request));
    case Fault::write_timeout:
      throw WriteTimeout(timeout("write", request.timeout.write), std::move(request), e.sent);
    case Fault::read_timeout:
      throw ReadTimeout(timeout("read", request.timeout.read), std::move(request));
    case Fault::too_large:
      throw TooLargeError(what + ": too large (limit " +
                              core::thousands(static_cast<std::int64_t>(cap)) + " bytes)",
                          cap, std::move(request));
    case Fault::cancelled:
      throw Cancelled(what + (e.sent ? ": cancelled (sent)" : ": cancelled (not sent)"),
                      std::move(request), e.sent);
    default: {
      const auto [breakage, name] = breakage_of(e.fault);
      throw TransportError(what + ": " + std::string(name) + (stale ? " (kept connection)" : ""),
                           std::move(request), e.sent, breakage, stale);
    }
  }
}

// Whether a failure on a kept connection is the engine having closed it just
// as it was used again: nothing of an answer came, and the connection broke or
// ended instead.
bool closed_when_reused(const detail::WireError& e) {
  using detail::Fault;
  return !e.answered && (e.fault == Fault::write_broke || e.fault == Fault::reset ||
                         e.fault == Fault::closed_early);
}

// A success body read as JSON from its pieces as they arrive: null when it is
// blank, none when it is not JSON. Either way the body is read to its end, so a
// wire fault in its rest still shows and the connection can be kept.
std::optional<Json> body_json(detail::Link& link, const Headers& headers,
                              const core::KeepOptions* keep) {
  core::BlankScan blank;
  const std::function<std::string_view()> next = [&] {
    const std::string_view piece = link.next_piece();
    blank.feed(piece);
    return piece;
  };
  try {
    if (!keep) return core::parse_json_pieces(next);
    // The declared length, which the link holds the body to, sizes what is kept.
    std::size_t size = 0;
    if (const std::string* length = find_header(headers, "content-length"))
      std::from_chars(length->data(), length->data() + length->size(), size);
    return core::parse_json_pieces(next, *keep, size);
  } catch (const ValueError&) {
  }
  while (!next().empty()) {
  }
  if (blank.blank()) return Json(nullptr);
  return std::nullopt;
}

}  // namespace

Json HttpClient::send(const std::string& method, const std::string& route, const std::string* body,
                      const core::KeepOptions* keep) const {
  const Settings& s = *settings_;
  const HttpClientOptions& o = s.options;
  Request request{method, s.prefix + route, timeouts()};
  const std::string what = method + " " + request.path;
  const std::stop_token stop = current_stop();
  if (stop.stop_requested()) {
    throw Cancelled(what + ": cancelled (not sent)", std::move(request), false);
  }

  const std::string_view text = body ? std::string_view(*body) : std::string_view();
  std::string head = method + " " + request.path +
                     " HTTP/1.1\r\nHost: " + s.origin.substr(std::string_view("http://").size()) +
                     "\r\nAccept: application/json\r\n";
  if (!s.key.empty()) head += "Authorization: Bearer " + s.key + "\r\n";
  if (body) {
    head +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  }
  head += "\r\n";

  // The end of a phase that starts now: its own limit, or what is left of the
  // deadline when that comes first. The request records the limit it got.
  const auto phase_end = [&](std::optional<double>& recorded, double seconds) {
    const double now = o.clock();
    if (o.deadline) seconds = std::clamp(*o.deadline - now, 0.0, seconds);
    recorded = seconds;
    return detail::Until{now + seconds, o.clock, stop};
  };
  // A repeat cannot change what a GET reads; any other method may have acted.
  const bool repeatable = method == "GET";

  detail::Answer answer;
  std::optional<Json> value;  // of a success answer
  bool reused = false;
  bool went_out = false;  // bytes of an attempt before the last one were sent
  try {
    for (bool fresh = false;; fresh = true) {
      std::optional<detail::Link> link;
      if (!fresh) link = s.pool->take();
      reused = link.has_value();
      if (!link)
        link = detail::Link::open(
            s.host, s.port, phase_end(request.timeout.connect, o.connect_timeout), o.resolver);
      try {
        link->send(head, text, phase_end(request.timeout.write, o.write_timeout));
        answer = link->receive_head({phase_end(request.timeout.read, o.read_timeout),
                                     o.max_answer_bytes, ERROR_BODY_BYTES});
      } catch (const detail::WireError& e) {
        // A kept connection the engine closed just now: once more on a new one
        // when that cannot change what the caller is told.
        if (reused && closed_when_reused(e) && (!e.sent || repeatable)) {
          went_out = went_out || e.sent;
          continue;
        }
        throw;
      }
      // A success body is read as JSON piece by piece, never held whole.
      if (answer.status >= 300)
        answer.body = link->rest_of_body();
      else
        value = body_json(*link, answer.headers, keep);
      if (link->reusable()) s.pool->put(std::move(*link));
      break;
    }
  } catch (const detail::WireError& e) {
    throw_wire_error({e.fault, e.sent || went_out, e.answered}, what, std::move(request), s.host,
                     s.origin, o.max_answer_bytes, reused && closed_when_reused(e));
  }

  if (answer.status >= 300) {
    Response response{answer.status, std::move(answer.headers), std::move(answer.body)};
    const std::string status = std::to_string(response.status);
    if (response.status < 400) {
      throw RedirectError(what + ": HTTP " + status + " (redirect)", std::move(response),
                          std::move(request));
    }
    throw StatusError(what + ": HTTP " + status, std::move(response), std::move(request));
  }
  if (!value) {
    throw TransportError(what + ": HTTP " + std::to_string(answer.status) + " (not JSON)",
                         std::move(request), true, Breakage::not_json, false, answer.status);
  }
  return std::move(*value);
}

}  // namespace tessel::engine
