// Helpers shared by the sources of the refresh module: reading engine mappings,
// the block order of the codec, and the agent-facing sentences built from values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tessel::refresh::detail {

// The member of an engine mapping, null when it is missing or the mapping is
// empty. Raises TypeError when a set value is no JSON object.
const Json& member(const Json& mapping, const std::string& key);

// The text form of a block's "text", "" when it is empty.
std::string block_text(const Json& block);

// The mapping entries of a block list, stably sorted by "order" (0 when empty).
// Fails with to_float's error when a set "order" is no number.
std::vector<const Json*> sorted_blocks(const Json& blocks);

// The Markdown of blocks already in order.
std::string render_blocks(const std::vector<const Json*>& rows);

// "docs canvas holds more than 50 pages — only the first 50 were scanned for agent docs"
std::string truncated_note(int max_pages);
// "registry scan stopped at its 6s time budget after 1 of 3 pages — ..."
std::string budget_note(double budget_seconds, std::size_t scanned, std::size_t rows);
// "3 more — tessel_doc_list shows every doc"
std::string more_text(std::size_t left_out);
// "… [truncated — read tessel_doc_get('" + name + "') for the rest]"
std::string truncation_marker(std::string_view name);

// The handshake's pieces.
inline constexpr std::string_view POSTURE_HEADER =
    "TESSEL-FIRST (Tessel's default operating posture):\n";
inline constexpr std::string_view NO_APPROVALS_SENTENCE =
    "No standing instructions are approved yet. Docs an agent saves as pinned or as skills "
    "become instructions only when the user approves them in the Tessel app.";
inline constexpr std::string_view SKILLS_HEADER =
    "Approved skills — when a trigger matches the task, read the body with "
    "tessel_doc_get(name) first:";
// "Standing instructions could not be read at startup (timeout) — call ..."
std::string startup_failure_sentence(const std::optional<std::string>& error);
// "STANDING INSTRUCTIONS — approved by the user in the Tessel app (version v). Follow them:"
std::string instructions_header(std::string_view version);
// "Also approved but not shown here (over the handshake's 4,000-character budget): a, b — ...",
// its own words passed through `sp`, the doc names as saved.
std::string cut_sentence(std::int64_t cap_chars, const std::vector<std::string>& names,
                         const std::function<std::string(std::string_view)>& sp);

}  // namespace tessel::refresh::detail
