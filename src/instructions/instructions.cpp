// The instructions renderer: paragraph gating, rewrites, display mapping.
#include "instructions/instructions.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/profile.hpp"
#include "core/tool_names.hpp"
#include "prompts/prompts.hpp"

namespace tessel::instructions {

namespace {

const NameSet& page_authoring() {
  static const NameSet names{"tessel_page_create", "tessel_page_write",  "tessel_page_append",
                             "tessel_page_update", "tessel_page_insert", "tessel_page_move",
                             "tessel_page_rename", "tessel_page_restore"};
  return names;
}

const NameSet& docs() {
  static const NameSet names{"tessel_docs_refresh", "tessel_doc_get", "tessel_doc_save",
                             "tessel_learn"};
  return names;
}

const NameSet& repo_sync() {
  static const NameSet names{"tessel_docs_export", "tessel_page_export", "tessel_page_import"};
  return names;
}

bool meets(const NameSet& a, const NameSet& b) {
  // An empty a never meets anything, which is why gate tests for an empty set separately.
  return std::any_of(a.begin(), a.end(), [&](const std::string& n) { return b.contains(n); });
}

}  // namespace

const std::vector<NameSet>& NEEDS() {
  // Order is the contract here: entry i gates paragraph i of the server instructions, so adding,
  // removing or moving a paragraph needs the same change in this table.
  static const std::vector<NameSet> table{
      {},                // knowledge graph
      page_authoring(),  // pages and their syntax
      page_authoring(),  // offering pages
      page_authoring(),  // quality
      page_authoring(),  // semantic styling
      page_authoring(),  // safe page editing
      {},                // canvas targeting
      docs(),            // standing docs and skills
      repo_sync(),       // repository sync
  };
  return table;
}

NameSet mentions(std::string_view text) {
  NameSet names;
  for (const core::NameMatch& m : core::scan_tool_matches(text)) {
    // The scan also reports matches that are not tool names, so each is tested before it is added;
    // repeated names collapse in the set.
    if (core::is_tool_name_match(m.text)) names.emplace(m.text);
  }
  return names;
}

std::vector<std::string> paragraphs() {
  return core::split_on(prompts::SERVER_INSTRUCTIONS, "\n\n");
}

std::string render(const std::vector<std::string>& visible, const RenderOptions& options) {
  const NameSet shown(visible.begin(), visible.end());
  // The lean text bypasses gate, so neither the visible tools nor a count mismatch affects it.
  const bool lean = core::find_profile(options.profile) == core::Profile::lean;
  std::string text = lean ? std::string(prompts::SERVER_INSTRUCTIONS_LEAN)
                          : detail::gate(paragraphs(), NEEDS(), shown);
  // Each pair works on the result of the one before it. A pair whose old text is absent, for
  // instance because its paragraph was gated out, changes nothing.
  const auto rewrite = [&](std::span<const Rewrite> pairs) {
    for (const auto& [old_text, new_text] : pairs)
      text = core::replace_all(text, old_text, new_text);
  };
  // These must run first: COMPACT_REWRITES changes the opening of the "Save in the other
  // direction" passage, after which the longer read-only pair would no longer match.
  if (options.readonly) rewrite(READONLY_REWRITES);
  rewrite(options.rewrites);
  // Renaming follows the rewrites because their old texts contain the original tool names.
  if (options.display) text = core::replace_tool_names(text, options.display);
  // Added last, so neither the rewrites nor the display mapping touch it.
  if (!options.extra.empty()) text += "\n\n" + options.extra;
  return text;
}

namespace detail {

std::string gate(const std::vector<std::string>& paragraphs, const std::vector<NameSet>& needs,
                 const NameSet& visible) {
  // Checked before the loop, which indexes both vectors with the same i and would otherwise read
  // past the end of needs or gate the wrong paragraphs.
  if (paragraphs.size() != needs.size()) {
    throw RuntimeError("SERVER_INSTRUCTIONS has " + std::to_string(paragraphs.size()) +
                       " paragraphs, NEEDS has " + std::to_string(needs.size()));
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    // With only tessel_learn visible, the entries at 0 and 6 pass as empty sets and the one at 7
    // through docs(), so three paragraphs remain in their original order.
    if (needs[i].empty() || meets(needs[i], visible)) kept.push_back(paragraphs[i]);
  }
  return core::join(kept, "\n\n");
}

}  // namespace detail

}  // namespace tessel::instructions
