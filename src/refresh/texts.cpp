// The agent-facing sentences the scan, the digest and the handshake compose.
#include <string>

#include "core/format.hpp"
#include "core/text.hpp"
#include "refresh/internal.hpp"

namespace tessel::refresh::detail {

// Pass the same limit that went to list_pages, as derive_registry does: the one number stands both
// for what the canvas exceeds and for what was read.
std::string truncated_note(int max_pages) {
  const std::string n = std::to_string(max_pages);
  return "docs canvas holds more than " + n + " pages — only the first " + n +
         " were scanned for agent docs";
}

std::string budget_note(double budget_seconds, std::size_t scanned, std::size_t rows) {
  return "registry scan stopped at its " + core::format_seconds(budget_seconds) +
         "s time budget after " + std::to_string(scanned) + " of " + std::to_string(rows) +
         " pages — the digest covers what was read; tessel_docs_refresh runs a full scan";
}

// Zero is not special: it gives "0 more", so the caller decides whether the line is wanted at all.
std::string more_text(std::size_t left_out) {
  return std::to_string(left_out) + " more — tessel_doc_list shows every doc";
}

// The name goes between single quotes unescaped, which works for names that pass valid_name, as
// those hold no quotes. The marker grows with the name, so measure the finished text when
// reserving room for it.
std::string truncation_marker(std::string_view name) {
  return "… [truncated — read tessel_doc_get('" + std::string(name) + "') for the rest]";
}

// A missing error and an empty one read the same: the parentheses are left out. Otherwise the
// error text goes in as given.
std::string startup_failure_sentence(const std::optional<std::string>& error) {
  std::string out = "Standing instructions could not be read at startup";
  if (error && !error->empty()) out += " (" + *error + ")";
  return out + " — call tessel_docs_refresh to load the user's approved instructions.";
}

std::string instructions_header(std::string_view version) {
  return "STANDING INSTRUCTIONS — approved by the user in the Tessel app (version " +
         std::string(version) + "). Follow them:";
}

// Only the two fixed sentences pass through sp; the names are joined as they are, so that an agent
// can use them in a call unchanged. sp must hold a function, since calling an empty std::function
// throws. With names empty the sentences meet with nothing listed between them.
std::string cut_sentence(std::int64_t cap_chars, const std::vector<std::string>& names,
                         const std::function<std::string(std::string_view)>& sp) {
  return sp("Also approved but not shown here (over the handshake's " + core::thousands(cap_chars) +
            "-character budget): ") +
         core::join(names, ", ") + sp(" — call tessel_docs_refresh to read them in full.");
}

}  // namespace tessel::refresh::detail
