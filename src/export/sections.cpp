// Marked sections inside human files.
#include <string>

#include "core/format.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

// Keeps a named section inside a file that people also edit, fenced by a begin and an end marker
// built from the name. section_replace returns the new file text, with the block swapped in place
// or appended, and section_extract reads the body back. Both work on strings and touch no file.
// They must build the markers the same way, or a written section would not be found again.
std::string marker(std::string_view templ, std::string_view name) {
  return core::replace_all(templ, "{name}", name);
}

// True for a name that would end its marker's comment early ("--") or split the marker
// (a line break or another control character).
bool breaks_markers(std::string_view name) {
  if (name.find("--") != std::string_view::npos) return true;
  // Decoded first, because U+0085 and U+2028 take several bytes in UTF-8 and a test of single
  // bytes would miss them.
  for (const char32_t c : core::to_u32(name)) {
    if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

}  // namespace

std::string section_replace(std::optional<std::string_view> existing, std::string_view name,
                            std::string_view body) {
  if (breaks_markers(name)) {
    throw InvalidArgument("section name " + core::quote(name) +
                          " would break its markers — refused");
  }
  const std::string begin = marker(detail::SECTION_BEGIN, name);
  const std::string end = marker(detail::SECTION_END, name);
  const std::string block = begin + "\n" + core::rstrip(body) + "\n" + end;
  if (!existing) return block + "\n";

  const std::string_view text = *existing;
  const std::size_t begins = core::count(text, begin);
  if (begins > 1) {
    throw InvalidArgument("file has duplicate section markers for " + core::quote(name) +
                          " — fix the file first");
  }
  if (begins == 1) {
    const std::size_t at = text.find(begin);
    // The search starts after the begin marker, so an end marker that stands earlier in the file
    // is not paired with it.
    const std::size_t close = text.find(end, at + begin.size());
    if (close == std::string_view::npos) {
      throw InvalidArgument("begin marker for " + core::quote(name) +
                            " has no matching end marker — fix the file first");
    }
    return std::string(text.substr(0, at)) + block + std::string(text.substr(close + end.size()));
  }
  // Tops up the line breaks to one blank line before the block: text ending in "a\n" gets one
  // more, text ending in "a" gets two.
  const std::string_view joiner = core::ends_with(text, "\n\n") ? ""
                                  : core::ends_with(text, "\n") ? "\n"
                                                                : "\n\n";
  return std::string(text) + std::string(joiner) + block + "\n";
}

std::optional<std::string> section_extract(std::string_view text, std::string_view name) {
  const std::string begin = marker(detail::SECTION_BEGIN, name);
  const std::string end = marker(detail::SECTION_END, name);
  const std::size_t at = text.find(begin);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + begin.size());
  const std::size_t close = rest.find(end);
  if (close == std::string_view::npos) return std::nullopt;
  // Line breaks at both ends go, which removes the ones section_replace put next to the markers.
  return core::strip(rest.substr(0, close), "\n");
}

}  // namespace tessel::export_
