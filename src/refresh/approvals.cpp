// The approval model: which docs ask for authority, which are standing
// instructions, which are untouched seeded copies, and the version stamp.
#include <algorithm>
#include <functional>

#include "core/format.hpp"
#include "core/text.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// The seeded posture texts through the codec and stripped, computed once.
const std::vector<std::string>& canonical_seeds() {
  // The lambda runs on the first call only, and later calls reuse the list, so comparing many docs
  // does not convert the seeds again.
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> out;
    for (std::string_view seed : TESSEL_FIRST_SEEDED_BODIES) {
      // Seeds take the same trip as a stored page, because the codec can change spelling without
      // changing content: a seed line "* item" comes back as "- item". Comparing with the raw seed
      // would miss such copies.
      out.push_back(core::strip(blocks_to_markdown(markdown_to_blocks(seed))));
    }
    return out;
  }();
  return forms;
}

}  // namespace

bool requests_authority(const DocInfo& d) { return d.pinned || d.kind == "skill"; }

// Asking is not enough: a pinned doc or skill whose approval is CHANGED, NONE or UNKNOWN is not an
// instruction.
bool is_instruction(const DocInfo& d) { return requests_authority(d) && d.approval == APPROVED; }

// Name and whole body must both match. Any one seeded version will do, but a single edited word
// makes the doc the user's own, and visible_docs then keeps it.
bool is_builtin_seed(const DocInfo& d) {
  if (d.name != TESSEL_FIRST_NAME) return false;
  const std::string body = core::strip(d.body);
  const auto& forms = canonical_seeds();
  return std::find(forms.begin(), forms.end(), body) != forms.end();
}

std::vector<DocInfo> visible_docs(const std::vector<DocInfo>& docs) {
  std::vector<DocInfo> out;
  for (const DocInfo& d : docs) {
    if (!is_builtin_seed(d)) out.push_back(d);
  }
  return out;
}

// One doc with UNKNOWN approval makes this false; an empty list gives true.
bool approvals_reported(const std::vector<DocInfo>& docs) {
  return std::none_of(docs.begin(), docs.end(),
                      [](const DocInfo& d) { return d.approval == UNKNOWN; });
}

std::string instructions_version(const std::vector<DocInfo>& docs) {
  std::vector<std::string> lines;
  // Only instructions count, so editing other docs leaves the version alone. The body is not
  // hashed: an edit shows only through the update time.
  for (const DocInfo& d : docs) {
    if (!is_instruction(d)) continue;
    // text_form writes a missing update time as "None".
    lines.push_back(d.name + "|" + d.kind + "|" + d.page_id + "|" + core::text_form(d.updated_at));
  }
  // Sorting makes the version independent of the order in which docs arrive.
  std::sort(lines.begin(), lines.end());
  return core::sha256_hex(core::join(lines, "\n")).substr(0, 12);
}

// Each missing or wrongly typed level gives UNKNOWN instead of an error, and so does a state
// string outside the three accepted ones.
std::string approval_of(const Json& detail) {
  if (!detail.is_object()) return std::string(UNKNOWN);
  const auto instruction = detail.find("instruction");
  if (instruction == detail.end() || !instruction->is_object()) return std::string(UNKNOWN);
  const auto state = instruction->find("state");
  if (state == instruction->end() || !state->is_string()) return std::string(UNKNOWN);
  const std::string& s = state->get_ref<const std::string&>();
  if (s == APPROVED || s == CHANGED || s == NONE) return s;
  return std::string(UNKNOWN);
}

}  // namespace tessel::refresh

std::size_t std::hash<tessel::refresh::DocInfo>::operator()(
    const tessel::refresh::DocInfo& d) const noexcept {
  std::size_t h = 0;
  // The shifts feed the earlier hash into each step, so field order matters and equal texts in
  // different fields do not simply cancel out.
  const auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const std::hash<std::string> text;
  mix(text(d.name));
  mix(text(d.kind));
  mix(text(d.title));
  mix(text(d.when_to_use));
  mix(std::hash<bool>{}(d.pinned));
  mix(text(d.page_id));
  mix(std::hash<tessel::Json>{}(d.updated_at));
  mix(text(d.body));
  mix(std::hash<std::int64_t>{}(d.v));
  mix(text(d.approval));
  return h;
}
