// The engine client's answer reader on arbitrary bytes: every input ends in an
// answer or a WireError, within the caps, never in a crash or a hang. The same
// bytes read in pieces give the same body, and the JSON reader on those pieces
// the value parse_json gives for the body.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "engine/wire.hpp"

using tessel::engine::detail::Answer;
using tessel::engine::detail::Link;
using tessel::engine::detail::ReceiveLimits;
using tessel::engine::detail::WireError;

namespace {

// A connection whose peer has written the bytes and closed its side.
Link answering(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return Link::adopt(fds[0]);
}

ReceiveLimits limits() { return {{tessel::core::monotonic_seconds() + 5}, 4096, 512}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // fits the socket buffer, so one write suffices
  std::optional<Answer> whole;
  try {
    Link conn = answering(data, size);
    whole = conn.receive(limits());
    if (whole->status >= 300 ? whole->body.size() > 512 : whole->body.size() > 4096)
      __builtin_trap();
  } catch (const WireError&) {
  }

  Link conn = answering(data, size);
  std::string body;
  std::optional<tessel::Json> value;
  bool read = false;
  try {
    conn.receive_head(limits());
    try {
      value = tessel::core::parse_json_pieces([&] {
        const std::string_view piece = conn.next_piece();
        body.append(piece);
        return piece;
      });
    } catch (const tessel::ValueError&) {
    }
    for (std::string_view piece; !(piece = conn.next_piece()).empty();) body.append(piece);
    read = true;
  } catch (const WireError&) {
  }
  if (read != whole.has_value() ||
      (whole && (body != whole->body || conn.reusable() != whole->reusable)))
    __builtin_trap();
  if (read && tessel::core::try_parse_json(body) != value) __builtin_trap();
  return 0;
}
