// Front matter and managed files.
#include <array>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

// Output follows this order, whatever order meta holds; a key of meta that is not listed here is
// left out.
inline constexpr std::array<std::string_view, 9> FRONTMATTER_KEYS = {
    "kind", "name", "title", "page_id", "canvas", "v", "updated_at", "when_to_use", "pinned"};

inline constexpr std::string_view OPENING = "---\n";
inline constexpr std::string_view CLOSING = "\n---\n";

// Absent are null, "", false and a number equal to zero.
bool present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Strings are tested only for emptiness, so "0" and "false" count as present, as do empty arrays
  // and objects.
  return true;
}

// A value on one line: each line break (any the line splitter knows) becomes a blank, so a
// title cannot close the block or add a line of its own.
std::string one_line(const std::string& value) {
  const std::vector<std::string> lines = core::split_lines(value);
  // The size test catches a lone line that lost a break at its end: one line shorter than value
  // goes through join, which returns it without the break.
  return lines.size() == 1 && lines[0].size() == value.size() ? value : core::join(lines, " ");
}

}  // namespace

// The marker line comes first and is written even when meta is not an object, since
// parse_frontmatter rejects a block without it.
std::string render_frontmatter(const Json& meta) {
  std::string out =
      "---\n" + std::string(FRONTMATTER_KEY) + ": " + std::string(FRONTMATTER_VERSION);
  for (const std::string_view key : FRONTMATTER_KEYS) {
    if (!meta.is_object()) break;
    const auto it = meta.find(key);
    if (it == meta.end() || !present(*it)) continue;
    out += "\n" + std::string(key) + ": " + one_line(core::text_form(*it));
  }
  return out + "\n---";
}

ParsedFile parse_frontmatter(std::optional<std::string_view> text) {
  const ParsedFile unmanaged{std::nullopt, text ? std::optional<std::string>(*text) : std::nullopt};
  const std::string_view s = text.value_or("");
  if (!core::starts_with(s, OPENING)) return unmanaged;
  // The search starts after the opening's newline, so "---\n---\n" has no closing and stays
  // unmanaged.
  const std::size_t end = s.find(CLOSING, OPENING.size());
  if (end == std::string_view::npos) return unmanaged;

  Json meta = Json::object();
  for (const std::string& line :
       core::split_lines(s.substr(OPENING.size(), end - OPENING.size()))) {
    // Only the first colon splits, so "title: a: b" gives "a: b"; a repeated key keeps its last
    // value.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    meta[core::strip(std::string_view(line).substr(0, colon))] =
        core::strip(std::string_view(line).substr(colon + 1));
  }
  const auto version = meta.find(FRONTMATTER_KEY);
  // Values were all stored as strings above, so the string access fits.
  if (version == meta.end() || version->get_ref<const std::string&>() != FRONTMATTER_VERSION) {
    return unmanaged;
  }
  return {std::move(meta), core::lstrip(s.substr(end + CLOSING.size()), "\n")};
}

std::string render_managed_file(const Json& meta, std::string_view body) {
  // The first newline completes the closing line that parse_frontmatter looks for; the second
  // leaves a blank line, which parsing strips again.
  return render_frontmatter(meta) + "\n\n" + core::rstrip(body, "\n") + "\n";
}

bool is_managed(std::optional<std::string_view> text) {
  return parse_frontmatter(text).meta.has_value();
}

}  // namespace tessel::export_
