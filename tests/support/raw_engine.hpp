// An engine on 127.0.0.1 that speaks raw bytes: each accepted connection runs
// the next handler of its script, so a test can answer anything at all (a
// reset, half an answer, a body that is not JSON). Connections past the end of
// the script wait unaccepted.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessel::testing {

class RawEngine {
 public:
  using Handler = std::function<void(int fd)>;

  explicit RawEngine(std::vector<Handler> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (const Handler& handle : script_) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        ++accepted_;
        handle(conn);
        ::close(conn);
      }
    });
  }
  ~RawEngine() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    ::close(fd_);
  }
  RawEngine(const RawEngine&) = delete;
  RawEngine& operator=(const RawEngine&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  // Whether a connection waits unaccepted (one the script has no handler for).
  bool waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // Reads one request: its head and a Content-Length body. "" at the end of the stream.
  static std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t cl = got.find("Content-Length: ");
        const std::size_t need =
            cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + need) return got;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Writes every byte, or as many as the peer takes before it closes.
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Makes the coming close a reset.
  static void reset_on_close(int fd) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // A handler that answers 401 quoting the bearer token it got, as a careless
  // engine might: {"detail": "rejected credentials: <token>"}.
  static Handler rejecting_the_key() {
    return [](int fd) {
      const std::string request = read_request(fd);
      const std::size_t at = request.find("Bearer ") + 7;
      const std::string token = request.substr(at, request.find("\r\n", at) - at);
      const std::string body = R"({"detail": "rejected credentials: )" + token + "\"}";
      write_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
    };
  }
  // A handler that reads the request and answers with these bytes.
  static Handler answer(std::string bytes) {
    return [bytes = std::move(bytes)](int fd) {
      read_request(fd);
      write_all(fd, bytes);
    };
  }

 private:
  std::vector<Handler> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tessel::testing
