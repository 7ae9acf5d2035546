// The agent-doc sentinel: the one-line JSON object that opens a doc page.
#include <algorithm>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Allows 1 to 64 characters, the first a letter or digit: "release-checklist" passes, "Notes" and
// "-draft" do not. The static inside the function compiles the pattern once, on first use.
const core::Regex& name_re() {
  static const core::Regex re("^[a-z0-9][a-z0-9._-]{0,63}$");
  return re;
}

// A member's text form, "" when it is missing or empty.
std::string text_member(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end() || !core::truthy(*it)) return "";
  return core::text_form(*it);
}

// A bad version does not cost the doc its place: a missing one, or one that to_int rejects, reads
// as 1, and zero or a negative is raised to 1. So -3 gives 1 and 4 gives 4.
std::int64_t read_version(const Json& object) {
  const auto it = object.find("v");
  if (it == object.end()) return 1;
  std::int64_t v = 1;
  try {
    v = core::to_int(*it);
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  }
  return std::max<std::int64_t>(v, 1);
}

}  // namespace

bool valid_name(std::string_view name) { return name_re().match(name).has_value(); }

// Writes the line that parse_sentinel reads back. The name is not checked here, and one that fails
// valid_name yields a sentinel the parser refuses, so test it first. Unset options are left out,
// because the parser reads their absence as "" and false.
std::string make_sentinel(std::string_view name, std::string_view kind,
                          const SentinelOptions& options) {
  Json object = Json::object();
  object[std::string(SENTINEL_KEY)] = 1;
  object["name"] = std::string(name);
  object["kind"] = std::string(kind);
  if (!options.when_to_use.empty()) object["when_to_use"] = options.when_to_use;
  if (options.pinned) object["pinned"] = true;
  // Nothing is caught here, unlike in read_version: a version that to_int rejects fails the call
  // instead of becoming 1.
  object["v"] = core::to_int(options.v);
  return core::json_text(object);
}

// Gives nullopt when the text is no sentinel or its name is invalid. Flaws in the other members
// fall back to defaults, so a page edited by hand stays a doc as long as its marker and name hold.
std::optional<Sentinel> parse_sentinel(std::string_view text) {
  const std::string t = core::strip(text);
  // Ordinary paragraphs never reach the JSON reader.
  if (t.find(SENTINEL_KEY) == std::string::npos) return std::nullopt;
  const std::optional<Json> value = core::try_parse_json(t);
  if (!value || !value->is_object()) return std::nullopt;
  // The search above also hits the key inside a value or a nested object; here it must be a member
  // of the outer object, and a set one, so a marker of 0 turns the sentinel off.
  const auto marker = value->find(std::string(SENTINEL_KEY));
  if (marker == value->end() || !core::truthy(*marker)) return std::nullopt;

  Sentinel out;
  out.name = core::strip(text_member(*value, "name"));
  if (!valid_name(out.name)) return std::nullopt;
  const auto kind_it = value->find("kind");
  // Case and outer spaces are dropped before the lookup, so " Skill " is looked up as "skill". A
  // kind that is missing or not in DOC_KINDS ends up as "doc".
  const std::string kind = kind_it == value->end() || !core::truthy(*kind_it)
                               ? std::string("doc")
                               : core::lower(core::strip(core::text_form(*kind_it)));
  const bool known = std::find(DOC_KINDS.begin(), DOC_KINDS.end(), kind) != DOC_KINDS.end();
  out.kind = known ? kind : "doc";
  out.v = read_version(*value);
  // An overlong trigger loses its end rather than making the doc invalid.
  out.when_to_use = core::cp_prefix(text_member(*value, "when_to_use"), MAX_WHEN_TO_USE);
  const auto pinned = value->find("pinned");
  out.pinned = pinned != value->end() && core::truthy(*pinned);
  return out;
}

}  // namespace tessel::refresh
