// The page tools: reading, the edits that cannot remove anything, and the two
// that can (write, delete).
#include <string>

#include "lexicon/lexicon.hpp"
#include "tools/catalogue.hpp"

namespace tessel::tools::detail {
namespace {

// Builds the records of the page tools, along with helpers for the schema parts several of them
// share. page_tools() fills a ToolDef per tool and returns make_tool's records in catalogue order.
// The descriptions lay down a working order for the caller: find the page with list, read it with
// get, then edit by the block ids that read returned in the same turn, because a page has other
// writers. Covers, colours and the icon length come from the lexicon instead of being written out
// here.
Param page_id() {
  return {"page_id", text("Id of the page, as tessel_page_list or tessel_page_get gave it."), true};
}

// One block as page tools take it; the keys beyond block_type and text are the
// grammar's (variant, flag, url, ...).
Json block() {
  // Only block_type is required, so a block without text still fits. JSON Schema admits keys it
  // does not list unless told otherwise, which is what lets variant, url or block_id through. In
  // this notation a list of string-keyed pairs becomes an object, while the braces around the lone
  // string after "required" make an array with one entry.
  return {{"type", "object"},
          {"description",
           "One block: {\"block_type\": <type or alias>, \"text\": <text>} plus the keys the "
           "block grammar gives its kind."},
          {"properties",
           {{"block_type", text("Block type or alias (e.g. paragraph, heading_1, todo, callout, "
                                "code, embed).")},
            {"text", text("The block's text; inline markdown allowed.")}}},
          {"required", {"block_type"}}};
}

// The list is required wherever it is used. What holds for a single block is said in block(); the
// description passed in is for the list as a whole, such as its order or which ids to carry.
Param blocks(std::string_view description) {
  return {"blocks", list_of(block(), description), true};
}

// Used by move and restore. The order of the list matters to move, which places the blocks as
// given, so the caller's description has to say so.
Param block_ids(std::string_view description) {
  return {"block_ids", list_of(text("A block id from tessel_page_get."), description), true};
}

// object() takes nothing but a description, so the shape is spelled out in the text. Indices count
// from 0 in the block list of the same call: {"columns": [[0, 2], [1]]} puts the first and third
// block in the left column and the second in the right. Reordering the blocks therefore means
// renumbering the layout.
Json layout() {
  return object(
      "Arrangement of the blocks: {\"columns\": [[<0-based block indices>], ...]} for the "
      "columns of a document, or {\"cards\": [{\"blocks\": [<indices>], \"x\", \"y\", "
      "\"width\", \"height\"}]} for a dashboard of cards. Omitted = one column in block order.");
}

}  // namespace

// The family splits the tools in three: page_read for the reads, page_edit for the edits that take
// no block away, and none for write and delete, the two marked destructive. A new tool that can
// remove content belongs with those two.
std::vector<Tool> page_tools() {
  std::vector<Tool> out;
  // limit runs from 1 to 200 with 50 as the fallback, and has_more tells the caller that pages
  // were left out.
  out.push_back(make_tool({
      .name = "tessel_page_list",
      .title = "List pages",
      .description =
          R"(List the pages of a canvas, most recently edited first. Use it to find a page's id before reading it with tessel_page_get.
Returns {pages: [{page_id, title, updated_at, pinned, group}], has_more, canvas}.)",
      .params = {{"limit", integer("Most pages to return.", 1, 200, 50)}, canvas()},
      .family = "page_read",
  }));
  // The block ids returned here are the handles that update, insert, move and write work with, so
  // a change to this result affects the texts of all four.
  out.push_back(make_tool({
      .name = "tessel_page_get",
      .title = "Read a page",
      .description =
          R"(Read one page with its ordered blocks and their block ids. Call it in the same turn before any edit of the page: pages have other writers, and the edit tools need the block ids it returns.
Returns {page_id, title, updated_at, blocks: [{block_id, block_type, text, order}], layout, canvas}.)",
      .params = {page_id(), canvas()},
      .family = "page_read",
  }));
  // Forms a pair with tessel_page_restore: the old block ids listed here go into its block_ids. It
  // covers blocks lost in the editor too, not just those a tool removed.
  out.push_back(make_tool({
      .name = "tessel_page_removed",
      .title = "Removed blocks",
      .description =
          R"(List the blocks a page has lost (deleted by a write, by another agent or in the editor), newest first, with their old block ids. Use it to find what to bring back with tessel_page_restore instead of typing it in again.
Returns {page_id, blocks: [{block_id, block_type, text, removed_at}], has_more}.)",
      .params = {page_id(),
                 {"limit", integer("Most removed blocks to return.", 1, 200, 50)},
                 canvas()},
      .family = "page_read",
  }));
  // The description is copied from a string built once, but covers and colours are read from the
  // vocabulary on each call of page_tools(); get() throws if either is not an array of strings.
  // The icon limit counts UTF-16 units, not characters, so an emoji outside the basic plane takes
  // two. The joined icon text is a temporary that lives until the call to text() has returned,
  // which keeps the view passed to it valid.
  out.push_back(make_tool({
      .name = "tessel_page_create",
      .title = "Create a page",
      .description = page_create_description(),
      .params = {{"title", text("Title of the new page."), true},
                 blocks("The page's blocks in reading order; rich kinds follow the block grammar."),
                 {"layout", layout()},
                 {"icon", text("Page icon: one emoji or a short text of at most " +
                               std::to_string(lexicon::ICON_MAX_UTF16) + " UTF-16 units.")},
                 {"cover", one_of(lexicon::VOCAB()["covers"].get<std::vector<std::string>>(),
                                  "Cover picture of the masthead (auto picks one).")},
                 {"theme", one_of(lexicon::VOCAB()["colors"].get<std::vector<std::string>>(),
                                  "Theme colour of the page.")},
                 canvas()},
      .writes = true,
      .family = "page_edit",
  }));
  // Takes no position, as the blocks go to the end. Sending the same call again adds them a second
  // time, so idempotent stays false, as it does for create and insert.
  out.push_back(make_tool({
      .name = "tessel_page_append",
      .title = "Append to a page",
      .description =
          R"(Add blocks to the END of an existing page. It cannot remove or change anything, so prefer it to tessel_page_write whenever the user asks to add to or 'update' a page. Blocks follow the grammar of tessel_page_create.
Returns {page_id, blocks_written, block_ids, canvas}.)",
      .params = {page_id(), blocks("The blocks to add, in order."), canvas()},
      .writes = true,
      .family = "page_edit",
  }));
  // The item schema is written out instead of using block(), because the demands differ: block_id
  // is required, and block_type is just one of the keys that may change. An entry with block_id
  // and text alone changes the text and leaves the type as it was.
  out.push_back(make_tool({
      .name = "tessel_page_update",
      .title = "Edit blocks in place",
      .description =
          R"(Change named existing blocks of a page in place: their text, type or style. It neither adds nor removes a block, so a small fix never resends the whole page. Take the block ids from a tessel_page_get of the same turn.
Returns {page_id, blocks_updated, canvas}.)",
      .params = {page_id(),
                 {"updates",
                  list_of({{"type", "object"},
                           {"description",
                            "{\"block_id\": <id>} plus the keys to change (text, block_type, "
                            "variant, flag, ...)."},
                           {"properties", {{"block_id", text("Id of the block to change.")}}},
                           {"required", {"block_id"}}},
                          "The changes, one object per block."),
                  true},
                 canvas()},
      .writes = true,
      .idempotent = true,
      .family = "page_edit",
  }));
  // after_block_id is required, so new blocks cannot be put before the first one directly. That
  // takes an insert followed by tessel_page_move without after_block_id.
  out.push_back(make_tool({
      .name = "tessel_page_insert",
      .title = "Insert blocks",
      .description =
          R"(Insert blocks into a page right after a named block. It removes nothing. Take the block id from a tessel_page_get of the same turn; to add at the end use tessel_page_append.
Returns {page_id, blocks_written, block_ids, canvas}.)",
      .params = {page_id(),
                 {"after_block_id", text("Id of the block the new blocks follow."), true},
                 blocks("The blocks to insert, in order."),
                 canvas()},
      .writes = true,
      .family = "page_edit",
  }));
  // On a page a, b, c, d, moving [d, b] after a gives a, d, b, c; without after_block_id it gives
  // d, b, a, c. Repeating either call ends in the same order, hence idempotent.
  out.push_back(make_tool({
      .name = "tessel_page_move",
      .title = "Move blocks",
      .description =
          R"(Reorder a page: move named blocks, in the order given, to just after another block or to the top. Nothing is added or removed.
Returns {page_id, order: [block_id], canvas}.)",
      .params = {page_id(),
                 block_ids("The blocks to move, in their new order."),
                 {"after_block_id", text("Id of the block they follow. Omitted = the top of "
                                         "the page.")},
                 canvas()},
      .writes = true,
      .idempotent = true,
      .family = "page_edit",
  }));
  // The title needs its own tool because tessel_page_update addresses its changes by block id, and
  // the title is not a block.
  out.push_back(make_tool({
      .name = "tessel_page_rename",
      .title = "Rename a page",
      .description = R"(Give a page a new title. The blocks stay as they are.
Returns {page_id, title, canvas}.)",
      .params = {page_id(), {"title", text("The new title."), true}, canvas()},
      .writes = true,
      .idempotent = true,
      .family = "page_edit",
  }));
  // Both settings are optional, so one can be changed without the other. pinned has no fallback,
  // since a declared false would make an omitted pinned look like a request to unpin. For group,
  // leaving it out and sending the empty text differ: the empty text takes the page out of its
  // group.
  out.push_back(make_tool({
      .name = "tessel_page_meta",
      .title = "Pin or group a page",
      .description =
          R"(Set a page's place in the page list: pin it to the top, unpin it, or put it into a named group. The content stays as it is.
Returns {page_id, pinned, group, canvas}.)",
      .params = {page_id(),
                 {"pinned", flag("Pin (true) or unpin (false) the page.")},
                 {"group", text("Name of the group to file the page under; the empty text "
                                "removes it from its group.")},
                 canvas()},
      .writes = true,
      .idempotent = true,
      .family = "page_edit",
  }));
  // Blocks return under their old ids, so ids the caller noted before the loss fit again. A repeat
  // finds the blocks already in place, hence idempotent.
  out.push_back(make_tool({
      .name = "tessel_page_restore",
      .title = "Restore blocks",
      .description =
          R"(Put back blocks a page lost, with their old ids and content, at their old places. Find them with tessel_page_removed; never type lost content in again.
Returns {page_id, restored: [block_id], canvas}.)",
      .params = {page_id(), block_ids("The removed blocks to bring back."), canvas()},
      .writes = true,
      .idempotent = true,
      .family = "page_edit",
  }));
  // By the rule in the description, sending 6 of a page's 15 blocks removes 9 and goes through,
  // while sending 5 removes 10 and is refused unless force is true. block() does not list block_id
  // among its properties, so the text for blocks is what asks the caller to carry it. Sending the
  // same list again leaves the page as it is, hence idempotent.
  out.push_back(make_tool({
      .name = "tessel_page_write",
      .title = "Replace a page's blocks",
      .description =
          R"(Replace ALL blocks of a page with the given list — blocks left out are DELETED. Only for an explicit request to replace, rewrite or restructure a page; to add use tessel_page_append, to fix blocks tessel_page_update. Build the list from a tessel_page_get of the same turn and keep the block_id of every block you keep (the ids show a read took place). A write that would remove 10 or more blocks is refused with those blocks named unless force is true; removed blocks can be brought back with tessel_page_restore.
Returns {page_id, blocks_written, blocks_removed, canvas}.)",
      .params = {page_id(),
                 blocks("The page's new blocks in order; carry block_id on every block kept "
                        "from tessel_page_get."),
                 {"layout", layout()},
                 {"force", flag("Allow a write that removes 10 or more blocks.", false)},
                 canvas()},
      .writes = true,
      .destructive = true,
      .idempotent = true,
  }));
  // Has no confirm step as tessel_canvas_delete has; reading the page first is the check the
  // description asks of the caller.
  out.push_back(make_tool({
      .name = "tessel_page_delete",
      .title = "Delete a page",
      .description =
          R"(Delete a whole page from its canvas. Only when the user asks for it by name; confirm the page with tessel_page_get first.
Returns {page_id, deleted, canvas}.)",
      .params = {page_id(), canvas()},
      .writes = true,
      .destructive = true,
      .idempotent = true,
  }));
  return out;
}

}  // namespace tessel::tools::detail
