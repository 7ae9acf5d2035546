// The system's host-name lookups: numeric addresses at once, names through
// glibc's getaddrinfo_a, waited for with gai_suspend and given up with gai_cancel.
#include "engine/lookup.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "core/mutex.hpp"

namespace tessel::engine {
namespace {

addrinfo hints_of(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

// A lookup that ended as it started: a numeric address, or a name glibc would
// not queue.
class Ended : public NameLookup {
 public:
  explicit Ended(addrinfo* found) : found_(found) {}
  ~Ended() override {
    if (found_ != nullptr) ::freeaddrinfo(found_);
  }
  State wait(double /*seconds*/) override { return found_ ? State::found : State::failed; }
  const addrinfo* addresses() const override { return found_; }

 private:
  addrinfo* found_;
};

// What getaddrinfo_a works on. glibc's thread writes into it until the request
// has left glibc's queue, which gai_cancel tells: anything but EAI_NOTCANCELED.
struct Request {
  Request(std::string host_, std::string service_)
      : host(std::move(host_)), service(std::move(service_)) {
    cb.ar_name = host.c_str();
    cb.ar_service = service.c_str();
    cb.ar_request = &hints;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (cb.ar_result != nullptr) ::freeaddrinfo(cb.ar_result);
  }
  // Cancels the request when it has not started; true once glibc is done with it.
  bool let_go() { return ::gai_cancel(&cb) != EAI_NOTCANCELED; }

  const std::string host, service;
  addrinfo hints = hints_of(0);
  gaicb cb{};
};

// Requests given up while glibc's thread still ran them: the one kind of work a
// lookup cannot stop. They are kept here until that thread is done and freed
// by a later lookup; one that never ends stays for the life of the process.
class Abandoned {
 public:
  void keep(std::unique_ptr<Request> request) TESSEL_EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    requests_.push_back(std::move(request));
  }
  void free_done() TESSEL_EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::erase_if(requests_, [](const std::unique_ptr<Request>& r) { return r->let_go(); });
  }

 private:
  core::Mutex mu_;
  std::vector<std::unique_ptr<Request>> requests_ TESSEL_GUARDED_BY(mu_);
};

// Never destroyed: glibc's threads may still write into these at exit.
Abandoned& abandoned() {
  static Abandoned* const requests = new Abandoned;
  return *requests;
}

timespec timespec_of(double seconds) {
  seconds = std::clamp(seconds, 0.0, 3600.0);
  const double whole = std::floor(seconds);
  return {static_cast<std::time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
}

// A name glibc looks up on a thread of its own.
class Pending : public NameLookup {
 public:
  explicit Pending(std::unique_ptr<Request> request) : request_(std::move(request)) {}
  ~Pending() override {
    if (!request_->let_go()) abandoned().keep(std::move(request_));
  }

  State wait(double seconds) override {
    if (::gai_error(&request_->cb) == EAI_INPROGRESS) {
      const timespec limit = timespec_of(seconds);
      const gaicb* const list[] = {&request_->cb};
      ::gai_suspend(list, 1, &limit);  // ends at the limit, or early on an answer or a signal
    }
    const int error = ::gai_error(&request_->cb);
    // The answer is read only once the request has left glibc's queue, which
    // orders glibc's writes of it before the read.
    if (error == EAI_INPROGRESS || !request_->let_go()) return State::pending;
    return error == 0 ? State::found : State::failed;
  }
  const addrinfo* addresses() const override { return request_->cb.ar_result; }

 private:
  std::unique_ptr<Request> request_;
};

}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, int port) -> std::unique_ptr<NameLookup> {
    const std::string service = std::to_string(port);
    const addrinfo numeric = hints_of(AI_NUMERICHOST);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) {
      return std::make_unique<Ended>(found);
    }
    abandoned().free_done();
    auto request = std::make_unique<Request>(host, service);
    gaicb* list[] = {&request->cb};
    // Refused only for want of memory or threads; the name is then told as unresolved.
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return std::make_unique<Ended>(nullptr);
    return std::make_unique<Pending>(std::move(request));
  };
}

}  // namespace tessel::engine
