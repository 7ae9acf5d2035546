// The standing-docs digest re-shown on tool results, kept within a size cap.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "refresh/internal.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Builds the standing-docs digest as JSON and shortens it until its text fits the cap.
// build_digest sorts the visible docs into four groups, renders them in full, then renders again
// with one entry fewer for as long as the text is too big. Plain doc names go first, then
// requested rows, then skills. The note, the instruction names and the caller's extra members are
// never shortened, so a digest can still end up over its cap.
constexpr std::size_t ONE_LINER_CHARS = 120;

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "%Y-%m-%dT%H:%M:%SZ" of the UTC time, the fraction of a second dropped.
std::string utc_stamp(double now) {
  // Flooring, unlike a plain cast, moves times before 1970 down as well: -0.5 becomes -1, the last
  // second of 1969, not 0.
  const double floored = std::floor(now);
  // Years 1 to 9999 only: the stamp has a four-digit year.
  constexpr double lowest = -62135596800.0, highest = 253402300799.0;
  // The negated form also refuses NaN, for which both comparisons are false. The test has to come
  // before the cast, as converting a double that time_t cannot hold is undefined.
  if (!(floored >= lowest && floored <= highest)) {
    throw ValueError("timestamp out of range: " + core::float_repr(now));
  }
  const auto t = static_cast<std::time_t>(floored);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    throw ValueError("timestamp out of range: " + core::float_repr(now));
  }
  // strftime's "%Y" does not pad years below 1000 to four digits.
  char buf[96];  // room for any int fields, so the format cannot truncate
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// n must not exceed docs.size(), since the loop indexes unchecked.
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
  row["state"] = d.approval == CHANGED ? "changed since approved" : "not approved";
  return row;
}

std::string truncated_body(std::string_view body, std::int64_t cap, std::string_view name) {
  // The comparison is signed, so a negative cap turns even an empty body into the marker alone.
  // The marker comes on top of the cap.
  if (static_cast<std::int64_t>(core::cp_len(body)) <= cap) return std::string(body);
  const std::size_t keep = cap > 0 ? static_cast<std::size_t>(cap) : 0;
  return core::cp_prefix(body, keep) + detail::truncation_marker(name);
}

std::optional<Json> build_digest(const std::vector<DocInfo>& docs, const DigestOptions& options) {
  const std::vector<DocInfo> visible = visible_docs(docs);
  // Returns before the options are read, so a bad cap, time or extra raises nothing when no doc is
  // visible.
  if (visible.empty()) return std::nullopt;
  // A cap past the integer range (1e30) is no effective cap, not an error.
  const std::size_t cap = static_cast<std::size_t>(
      std::max(core::to_int_clamped(options.cap_chars), detail::MIN_DIGEST_CHARS));
  // A single doc of unknown approval makes this false for the whole digest: pinned docs and skills
  // then all go to requested, and the version is null.
  const bool reported = approvals_reported(visible);

  // These point into visible, which must stay alive and unchanged until the last render.
  std::vector<const DocInfo*> instr, skills, requested, others;
  for (const DocInfo& d : visible) {
    const bool instruction = reported && is_instruction(d);
    if (instruction && d.kind != "skill") instr.push_back(&d);
    if (instruction && d.kind == "skill") skills.push_back(&d);
    if (requests_authority(d) && !instruction) requested.push_back(&d);
    if (!requests_authority(d)) others.push_back(&d);
  }
  const std::string as_of = utc_stamp(options.now ? *options.now : wall_clock_seconds());
  const Json version = reported ? Json(instructions_version(visible)) : Json();
  if (core::truthy(options.extra) && !options.extra.is_object()) {
    throw TypeError(std::string("extra must be a JSON object, got ") + options.extra.type_name());
  }

  // The shown counts of the three shortenable lists, in shrink order.
  struct Shown {
    const char* key;
    const std::vector<const DocInfo*>* group;
    std::size_t count;
  };
  // render reads this array by position (0 docs, 1 requested, 2 skills), so a new shrink order
  // needs its indexes changed too.
  std::array<Shown, 3> lists = {{
      {"docs", &others, others.size()},
      {"requested", &requested, requested.size()},
      {"skills", &skills, skills.size()},
  }};

  const auto render = [&] {
    Json digest = Json::object();
    digest["note"] = std::string(reported ? detail::DIGEST_NOTE : UNREPORTED_NOTE);
    digest["instructions_version"] = version;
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
      // With 5 docs and a count of 3, "docs" gets more_text(2). The first cut adds this text, so a
      // cut can lengthen the digest; that is why the size is measured on a fresh render.
      if (s.group->size() > s.count) more[s.key] = detail::more_text(s.group->size() - s.count);
    }
    if (!more.empty()) digest["more"] = std::move(more);
    if (options.extra.is_object()) {
      // An extra member replaces a digest member of the same key, and counts towards the size
      // because it is merged inside render.
      for (const auto& [key, value] : options.extra.items()) digest[key] = value;
    }
    return digest;
  };

  Json digest = render();
  // json_text is ASCII-only, so its size in bytes is its length in characters.
  for (Shown& s : lists) {
    // The next list is touched only once this one is down to zero entries.
    while (core::json_text(digest).size() > cap && s.count > 0) {
      --s.count;
      digest = render();
    }
  }
  return digest;
}

}  // namespace tessel::refresh
