// The engine's base URL, taken apart.
#include <strings.h>

#include <string>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "engine/http_client.hpp"

namespace tessel::engine {

BaseUrl parse_base_url(std::string_view url) {
  // host, IPv6 host in brackets, port, optional path prefix of unreserved characters.
  static const core::Regex pattern(
      R"(http://(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9.-]+)):([0-9]{1,5})((?:/[A-Za-z0-9._~-]*)*)\z)");
  const auto m = pattern.match(url);
  const int port = m ? std::stoi(*m->groups[2]) : 0;
  if (!m || port < 1 || port > 65535) {
    // The URL is not repeated: a mistyped one may hold a secret.
    std::string message =
        "the engine URL must have the form http://host:port or http://host:port/prefix";
    if (url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0) {
      message += " \u2014 only http:// is served, not https://";
    }
    throw ValueError(message);
  }
  BaseUrl out;
  const bool bracketed = m->groups[0].has_value();
  out.host = bracketed ? *m->groups[0] : *m->groups[1];
  out.port = port;
  out.origin = "http://" + (bracketed ? "[" + out.host + "]" : out.host) + ":" + *m->groups[2];
  out.prefix = *m->groups[3];
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  return out;
}

}  // namespace tessel::engine
