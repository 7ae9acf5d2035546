// The tool-name scanner: a loop equivalent to the pattern "tessel_[a-z_]+".
#include "core/tool_names.hpp"

namespace tessel::core {

namespace {

constexpr std::string_view PREFIX = "tessel_";

bool name_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Calls on(offset, length) for every match, left to right; stops when on returns false.
template <class F>
void scan(std::string_view text, F&& on) {
  std::size_t i = 0;
  while ((i = text.find(PREFIX, i)) != std::string_view::npos) {
    std::size_t j = i + PREFIX.size();
    while (j < text.size() && name_char(text[j])) ++j;
    // No name character follows the prefix, as in "tessel_9", so this is no match.
    if (j == i + PREFIX.size()) {
      ++i;
      continue;
    }
    if (!on(i, j - i)) return;
    // Resuming after the whole run keeps matches from overlapping: "tessel_tessel_a" is one match
    // at 0 of length 15.
    i = j;
  }
}

}  // namespace

std::vector<NameMatch> scan_tool_matches(std::string_view text) {
  std::vector<NameMatch> out;
  scan(text, [&](std::size_t at, std::size_t len) {
    // The stored view points into the caller's text, which must outlive the returned matches.
    out.push_back({text.substr(at, len), at});
    return true;
  });
  return out;
}

std::string replace_tool_names(std::string_view text,
                               const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Offset of the first input byte not yet written to out. A match ending in "__" leaves it
  // unmoved, so those bytes go out unchanged with the next append.
  std::size_t copied = 0;
  scan(text, [&](std::size_t at, std::size_t len) {
    const std::string_view m = text.substr(at, len);
    if (is_tool_name_match(m)) {
      out.append(text, copied, at - copied);
      out += fn(m);
      copied = at + len;
    }
    return true;
  });
  out.append(text, copied, text.size() - copied);
  return out;
}

bool has_tool_name(std::string_view text) {
  bool found = false;
  scan(text, [&](std::size_t at, std::size_t len) {
    found = is_tool_name_match(text.substr(at, len));
    // Stops at the first tool name; a match ending in "__" lets the scan go on.
    return !found;
  });
  return found;
}

}  // namespace tessel::core
