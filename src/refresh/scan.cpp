// The registry scan: the docs canvas's pages read into DocInfo records.
#include <set>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "refresh/internal.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// The first set value of the two, in its text form; "" when neither is set.
std::string first_set_text(const Json& a, const Json& b) {
  // "Set" here means core::truthy, so an empty title in a falls through to b just as a missing one
  // does.
  if (core::truthy(a)) return core::text_form(a);
  if (core::truthy(b)) return core::text_form(b);
  return "";
}

}  // namespace

namespace detail {

// Gives a reference, not a copy: it points into mapping, or to one shared null when the key or the
// mapping itself is unset. The caller must keep mapping alive while it uses the result, so don't
// bind the result of a call on a temporary. An unset mapping reads as one without members; a set
// value that is no object throws TypeError, so a malformed reply is not mistaken for an empty one.
const Json& member(const Json& mapping, const std::string& key) {
  static const Json null_value;
  if (!core::truthy(mapping)) return null_value;
  if (!mapping.is_object()) {
    throw TypeError("expected a JSON object with '" + key + "', got " + mapping.type_name());
  }
  const auto it = mapping.find(key);
  return it == mapping.end() ? null_value : *it;
}

}  // namespace detail

// Gives nullopt for an ordinary page, which is no error. A page counts as a doc when its first
// non-blank block parses as a sentinel: blocks "", " ", sentinel make a doc, while "Intro",
// sentinel do not, because the search stops at "Intro".
std::optional<DocInfo> doc_from_page(const Json& page_row, const Json& detail) {
  // The vector holds pointers rather than copies, and both the search below and render_blocks read
  // through them, so detail has to stay alive until the record is built.
  const std::vector<const Json*> blocks = detail::sorted_blocks(detail::member(detail, "blocks"));
  const Json* first = nullptr;
  for (const Json* b : blocks) {
    if (!core::is_blank(detail::block_text(*b))) {
      first = b;
      break;
    }
  }
  if (first == nullptr) return std::nullopt;
  std::optional<Sentinel> meta = parse_sentinel(detail::block_text(*first));
  if (!meta) return std::nullopt;

  // The listing row wins for title and page id, the page detail fills the gap, and a page with no
  // title in either shows its sentinel name. That fallback has to copy meta->name before the
  // return below moves it away.
  std::string title =
      first_set_text(detail::member(page_row, "title"), detail::member(detail, "title"));
  if (title.empty()) title = meta->name;
  std::string page_id =
      first_set_text(detail::member(page_row, "page_id"), detail::member(detail, "page_id"));
  // The order is the reverse of the title's: derive_registry fetches the detail after the listing,
  // so its stamp is the fresher one and belongs to the blocks read here. The value stays Json and
  // may be null when neither side has one.
  const Json& detail_updated = detail::member(detail, "updated_at");
  Json updated_at =
      core::truthy(detail_updated) ? detail_updated : detail::member(page_row, "updated_at");
  // The record owns copies of all it keeps, so it outlives page_row and detail. render_blocks gets
  // the whole list, the blank blocks and the sentinel's block included.
  return DocInfo{
      .name = std::move(meta->name),
      .kind = std::move(meta->kind),
      .title = std::move(title),
      .when_to_use = std::move(meta->when_to_use),
      .pinned = meta->pinned,
      .page_id = std::move(page_id),
      .updated_at = std::move(updated_at),
      .body = detail::render_blocks(blocks),
      .v = meta->v,
      .approval = approval_of(detail),
  };
}

// Makes one listing call, then one get_page call for each row with an id, so the cost grows with
// max_pages. Nothing is caught here: an engine failure on one page ends the whole scan. The notes
// stay an empty object unless the listing was truncated, the budget ran out or a duplicate was
// dropped.
Registry derive_registry(engine::TesselClient& client, const RegistryOptions& options) {
  const std::function<double()> clock = options.clock ? options.clock : core::monotonic_seconds;
  Registry out{.docs = {}, .notes = Json::object()};
  // Read before the listing, so the listing's time counts against the budget.
  std::optional<double> deadline;
  // With the clock at 100 and a budget of 5 the deadline is 105. It is checked between pages and
  // doesn't interrupt a request, so a fetch begun at 104.9 still finishes and its doc is kept. A
  // budget of 0 stops before the first page.
  if (options.budget_seconds) deadline = clock() + *options.budget_seconds;

  const Json listing = client.list_pages({.limit = options.max_pages});
  const Json& pages = detail::member(listing, "pages");
  // An unset value, such as a missing member, passes this check and leaves through the early
  // return below; that return comes after the has_more test so that the truncation note survives
  // it.
  if (core::truthy(pages) && !pages.is_array()) {
    throw TypeError(std::string("expected a JSON array of pages, got ") + pages.type_name());
  }
  if (core::truthy(detail::member(listing, "has_more"))) {
    out.notes["truncated"] = detail::truncated_note(options.max_pages);
  }
  if (!core::truthy(pages)) return out;

  std::set<std::string> seen;
  for (std::size_t scanned = 0; scanned < pages.size(); ++scanned) {
    // At this point scanned counts the rows already passed, including those that turned out to be
    // no docs: a stop at index 3 of 10 reports "3 of 10". Docs found so far stay in the result.
    if (deadline && clock() >= *deadline) {
      out.notes["budget"] = detail::budget_note(*options.budget_seconds, scanned, pages.size());
      break;
    }
    const Json& row = pages[scanned];
    const Json& raw_id = detail::member(row, "page_id");
    if (!core::truthy(raw_id)) continue;
    // The fetched page is a temporary that lives until this statement ends, which suffices because
    // doc_from_page copies what it keeps.
    std::optional<DocInfo> info = doc_from_page(row, client.get_page(core::text_form(raw_id)));
    if (!info) continue;
    // The first page in listing order keeps the name and later ones are dropped. Without dedupe
    // they all go into docs and no note is written.
    if (options.dedupe && seen.count(info->name) > 0) {
      const Json& dropped = detail::member(out.notes, "duplicates");
      // Copied out before the assignment below, since dropped refers into the notes being changed.
      // The list is separated by spaces, which valid_name keeps out of names: "" and "a" give "a"
      // once strip removes the leading space, then "b" gives "a b".
      const std::string so_far = dropped.is_string() ? dropped.get<std::string>() : "";
      out.notes["duplicates"] = core::strip(so_far + " " + info->name);
      continue;
    }
    // Has to come before the move below, which takes the name out of info.
    seen.insert(info->name);
    out.docs.push_back(std::move(*info));
  }
  return out;
}

}  // namespace tessel::refresh
