// The standing-docs digest re-shown on tool results, kept within a size cap.
#include <algorithm>
#include <array>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "refresh/internal.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Counted in code points, and applied only to a line taken from the body; `when_to_use` is given
// whole.
constexpr std::size_t ONE_LINER_CHARS = 120;

// Takes the first `n` names; `n` must not exceed the size of `docs`, as the index is not checked.
Json names_of(const std::vector<const DocInfo*>& docs, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(docs[i]->name);
  return out;
}

}  // namespace

std::string one_liner(const DocInfo& d) {
  if (!d.when_to_use.empty()) return d.when_to_use;
  for (const std::string& line : core::split_lines(d.body)) {
    const std::string trimmed = core::strip(line);
    if (!trimmed.empty()) return core::cp_prefix(trimmed, ONE_LINER_CHARS);
  }
  return "";
}

Json requested_row(const DocInfo& d) {
  Json row = Json::object();
  row["name"] = d.name;
  row["kind"] = d.kind;
  // Every approval value other than CHANGED reads as "not approved".
  row["state"] = d.approval == CHANGED ? "changed since approved" : "not approved";
  return row;
}

// The cap counts code points of the body alone and the marker comes on top: ten characters with a
// cap of 4 give four plus the marker. A negative cap keeps nothing, and then even an empty body
// gets the marker.
std::string truncated_body(std::string_view body, std::int64_t cap, std::string_view name) {
  if (static_cast<std::int64_t>(core::cp_len(body)) <= cap) return std::string(body);
  const std::size_t keep = cap > 0 ? static_cast<std::size_t>(cap) : 0;
  return core::cp_prefix(body, keep) + detail::truncation_marker(name);
}

std::optional<Json> build_digest(const std::vector<DocInfo>& docs, const DigestOptions& options) {
  const std::vector<DocInfo> visible = visible_docs(docs);
  if (visible.empty()) return std::nullopt;
  // A cap past the integer range (1e30) is no effective cap, not an error.
  const std::size_t cap = static_cast<std::size_t>(
      std::max(core::to_int_clamped(options.cap_chars), detail::MIN_DIGEST_CHARS));
  const bool reported = approvals_reported(visible);

  std::vector<const DocInfo*> instr, skills, requested, others;
  for (const DocInfo& d : visible) {
    // While no approvals are reported, no doc counts as an instruction, so those that request
    // authority are all listed under `requested`.
    const bool instruction = reported && is_instruction(d);
    if (instruction && d.kind != "skill") instr.push_back(&d);
    if (instruction && d.kind == "skill") skills.push_back(&d);
    if (requests_authority(d) && !instruction) requested.push_back(&d);
    if (!requests_authority(d)) others.push_back(&d);
  }
  const std::string as_of = core::utc_stamp(options.now ? *options.now : core::wall_seconds());
  const Json version = reported ? Json(instructions_version(visible)) : Json();
  // Null, false and empty values pass as no extra, so [] is accepted while [1] throws.
  if (core::truthy(options.extra) && !options.extra.is_object()) {
    throw TypeError(std::string("extra must be a JSON object, got ") + options.extra.type_name());
  }

  // The shown counts of the three shortenable lists, in shrink order.
  struct Shown {
    const char* key;
    const std::vector<const DocInfo*>* group;
    std::size_t count;
  };
  std::array<Shown, 3> lists = {{
      {"docs", &others, others.size()},
      {"requested", &requested, requested.size()},
      {"skills", &skills, skills.size()},
  }};

  // Builds the digest afresh from the current counts in `lists`, which it indexes by position: 0
  // is docs, 1 requested, 2 skills. Changing the order of that array means changing these indexes
  // too.
  const auto render = [&] {
    Json digest = Json::object();
    digest["note"] = std::string(reported ? detail::DIGEST_NOTE : UNREPORTED_NOTE);
    digest["instructions_version"] = version;
    // Instruction names are never shortened, whatever the cap.
    digest["instructions"] = names_of(instr, instr.size());
    Json skill_rows = Json::array();
    for (std::size_t i = 0; i < lists[2].count; ++i) {
      Json row = Json::object();
      row["name"] = skills[i]->name;
      row["when_to_use"] = one_liner(*skills[i]);
      skill_rows.push_back(std::move(row));
    }
    digest["skills"] = std::move(skill_rows);
    Json requested_rows = Json::array();
    for (std::size_t i = 0; i < lists[1].count; ++i) {
      requested_rows.push_back(requested_row(*requested[i]));
    }
    digest["requested"] = std::move(requested_rows);
    digest["docs"] = names_of(others, lists[0].count);
    digest["as_of"] = as_of;
    Json more = Json::object();
    for (const Shown& s : lists) {
      if (s.group->size() > s.count) more[s.key] = detail::more_text(s.group->size() - s.count);
    }
    if (!more.empty()) digest["more"] = std::move(more);
    if (options.extra.is_object()) {
      // Merged last, so an extra key replaces a digest member of the same name.
      for (const auto& [key, value] : options.extra.items()) digest[key] = value;
    }
    return digest;
  };

  Json digest = render();
  // json_text is ASCII-only, so its size in bytes is its length in characters.
  for (Shown& s : lists) {
    // Entries go one at a time from the end of a list, and a list is emptied before the next is
    // touched. Each step renders again because the "more" text takes room too: five docs cut to
    // three add a text for 2. If all three lists run out, the digest is returned even when still
    // over the cap.
    while (core::json_text(digest).size() > cap && s.count > 0) {
      --s.count;
      digest = render();
    }
  }
  return digest;
}

}  // namespace tessel::refresh
