// The one scanner for tool names in text: "tessel_[a-z_]+", left to right,
// longest match, no overlap. A match that ends in "__" is the key of a sentinel
// (such as "__tessel_sync__"), never a tool name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::core {

struct NameMatch {
  std::string_view text;  // the whole match, a view into the scanned text
  std::size_t offset;     // byte offset in the scanned text
};

// Every match of "tessel_[a-z_]+", including those ending in "__".
std::vector<NameMatch> scan_tool_matches(std::string_view text);
// True when a match is a tool name, i.e. does not end in "__".
inline bool is_tool_name_match(std::string_view m) {
  return !(m.size() >= 2 && m.substr(m.size() - 2) == "__");
}
// The text with every tool-name match (not ending in "__") replaced by fn(match).
// Everything outside the matches is copied unchanged.
std::string replace_tool_names(std::string_view text,
                               const std::function<std::string(std::string_view)>& fn);
// True when the text holds at least one tool-name match (cheap pre-check).
bool has_tool_name(std::string_view text);

}  // namespace tessel::core
