// Host-name lookups for the engine client that fit in the time of the request
// they serve: a lookup starts at once, is waited for a slice at a time, and is
// given up when that time or a stop request ends the wait, so a resolver that
// never answers costs no more than the connect phase's limit.
#pragma once

#include <netdb.h>

#include <functional>
#include <memory>
#include <string>

namespace tessel::engine {

// One lookup of a host's addresses, under way or ended.
class NameLookup {
 public:
  enum class State { pending, found, failed };

  // Gives the lookup up when it is still pending.
  virtual ~NameLookup() = default;
  // Waits at most `seconds` for the lookup to end; where it stands then.
  virtual State wait(double seconds) = 0;
  // Once found: the addresses, in the order to try them.
  virtual const addrinfo* addresses() const = 0;
};

// Starts the lookup of `host` (a name or a numeric address) for TCP `port`.
using Resolver = std::function<std::unique_ptr<NameLookup>(const std::string& host, int port)>;

// The system's resolver: a numeric address is found at once; a name is looked
// up by glibc's asynchronous getaddrinfo_a, which runs on threads of its own
// (ThreadSanitizer cannot follow those: a name lookup crashes a TSan build).
Resolver system_resolver();

}  // namespace tessel::engine
