// The codec between a doc page's blocks and the Markdown agents read and write.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "refresh/internal.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Serves both directions: rendering writes it around code, and reading tests for it at the start
// of a stripped line.
constexpr std::string_view FENCE = "```";

// Block type -> the Markdown prefix of each of its lines.
constexpr std::array<Pair, 8> MD_BLOCK_PREFIX = {{
    {"heading_1", "# "},
    {"heading_2", "## "},
    {"heading_3", "### "},
    {"bulleted", "- "},
    {"numbered", "1. "},
    {"todo", "- [ ] "},
    {"todo_done", "- [x] "},
    {"quote", "> "},
}};

// Neighbouring blocks of these types render on consecutive lines, even when their types differ.
// Quotes have a prefix but are not listed, so a blank line separates them.
constexpr std::array<std::string_view, 4> LIST_TYPES = {"bulleted", "numbered", "todo",
                                                        "todo_done"};

// Line prefix -> block type, tried in this order when reading.
constexpr std::array<Pair, 9> LINE_TYPES = {{
    {"### ", "heading_3"},
    {"## ", "heading_2"},
    {"# ", "heading_1"},
    {"- [x] ", "todo_done"},
    {"- [X] ", "todo_done"},
    {"- [ ] ", "todo"},
    {"- ", "bulleted"},
    {"* ", "bulleted"},
    {"> ", "quote"},
}};

// Recognises text that opens as a JSON object whose first key has the __tessel_...__ form. Only
// the beginning is tested; the rest need not be valid JSON.
const core::Regex& any_sentinel_re() {
  static const core::Regex re(R"(^\s*\{\s*"__tessel_[a-z_]+__")");
  return re;
}

// Accepts "1. go" and "12) go". Whitespace after the mark is required, so "3.5 hours" stays
// paragraph text.
const core::Regex& numbered_re() {
  static const core::Regex re(R"(^\d+[.)]\s+)");
  return re;
}

// A missing, null or zero order gives 0.0, so such blocks sort before those with positive orders.
double order_key(const Json& block) {
  const auto it = block.find("order");
  if (it == block.end() || !core::truthy(*it)) return 0.0;
  return core::to_float(*it);
}

// The loop binds by reference, so the returned pointer is into the constant table and stays valid.
// Copying the pairs would return the address of a dead local. Null means the type has no line
// prefix.
const std::string_view* prefix_of(std::string_view type) {
  for (const auto& [t, prefix] : MD_BLOCK_PREFIX) {
    if (t == type) return &prefix;
  }
  return nullptr;
}

bool is_list_type(std::string_view type) {
  return std::find(LIST_TYPES.begin(), LIST_TYPES.end(), type) != LIST_TYPES.end();
}

Json make_block(std::string_view type, std::string text) {
  Json block = Json::object();
  block["block_type"] = std::string(type);
  block["text"] = std::move(text);
  return block;
}

// A line that starts a block of its own when Markdown is read.
bool starts_block(std::string_view stripped) {
  // These tests must agree with those in markdown_to_blocks. If a new marker were added only
  // there, seeded_blocks would join such a line onto the one before it.
  return stripped == "---" || core::starts_with(stripped, FENCE) ||
         std::any_of(LINE_TYPES.begin(), LINE_TYPES.end(),
                     [&](const Pair& p) { return core::starts_with(stripped, p.first); }) ||
         numbered_re().match(stripped).has_value();
}

}  // namespace

namespace detail {

std::string block_text(const Json& block) {
  const auto it = block.find("text");
  if (it == block.end() || !core::truthy(*it)) return "";
  return core::text_form(*it);
}

// The result points into the given JSON, so the caller must keep that alive and unchanged while
// using it. Entries that are not objects are dropped, a value that is not an array gives an empty
// list, and blocks with equal keys keep their input order.
std::vector<const Json*> sorted_blocks(const Json& blocks) {
  std::vector<std::pair<double, const Json*>> keyed;
  if (blocks.is_array()) {
    for (const Json& b : blocks) {
      if (b.is_object()) keyed.emplace_back(order_key(b), &b);
    }
  }
  // NaN keys sort last, so the comparison stays a strict weak order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an || bn) return !an && bn;
    return a.first < b.first;
  });
  std::vector<const Json*> out;
  out.reserve(keyed.size());
  for (const auto& [key, block] : keyed) out.push_back(block);
  return out;
}

// Builds one chunk per visible block and puts blank lines between chunks. last_listy records
// whether the latest chunk ended in a list item, which decides if the next item extends that chunk
// or starts a new one.
std::string render_blocks(const std::vector<const Json*>& rows) {
  std::vector<std::string> out;
  bool last_listy = false;
  for (const Json* block : rows) {
    const std::string text = block_text(*block);
    // Sentinel blocks leave no trace in the Markdown but do end a list run, so bullets on either
    // side of one are separated by a blank line.
    if (any_sentinel_re().match(text)) {
      last_listy = false;
      continue;
    }
    const auto type_it = block->find("block_type");
    const std::string type = type_it == block->end() || !core::truthy(*type_it)
                                 ? std::string("paragraph")
                                 : core::text_form(*type_it);
    if (type == "divider") {
      out.emplace_back("---");
      last_listy = false;
    } else if (type == "code") {
      out.push_back(std::string(FENCE) + "\n" + text + "\n" + std::string(FENCE));
      last_listy = false;
    } else if (const std::string_view* prefix = prefix_of(type)) {
      const std::vector<std::string> lines = core::split_lines(text);
      std::string chunk;
      if (lines.empty()) {
        // An empty block keeps its marker without the trailing space: an empty bullet gives "-".
        chunk = std::string(prefix->substr(0, prefix->size() - 1));
      } else {
        // Each line gets the prefix, so a quote holding "a" and "b" on two lines becomes "> a" and
        // "> b".
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) chunk += '\n';
          chunk += *prefix;
          chunk += lines[i];
        }
      }
      const bool listy = is_list_type(type);
      // A bullet "a" followed by a to-do "b" gives "- a" and "- [ ] b" on adjacent lines in one
      // chunk.
      if (listy && last_listy && !out.empty()) {
        out.back() += "\n" + chunk;
      } else {
        out.push_back(std::move(chunk));
      }
      last_listy = listy;
    } else if (!core::is_blank(text)) {
      out.push_back(text);
      last_listy = false;
    }
    // A blank paragraph renders nothing and keeps a list run going.
  }
  return core::join(out, "\n\n");
}

}  // namespace detail

std::string blocks_to_markdown(const Json& blocks) {
  return detail::render_blocks(detail::sorted_blocks(blocks));
}

// Reads line by line with two pieces of state: the paragraph lines collected so far and, inside a
// fence, the code lines. Each branch that emits another block flushes the paragraph first;
// otherwise the blocks would come out in the wrong order.
Json markdown_to_blocks(std::string_view text) {
  Json blocks = Json::array();
  std::vector<std::string> para;
  std::optional<std::vector<std::string>> code;
  const auto flush_para = [&] {
    if (para.empty()) return;
    blocks.push_back(make_block("paragraph", core::join(para, "\n")));
    para.clear();
  };
  for (const std::string& line : core::split_lines(text)) {
    const std::string stripped = core::strip(line);
    // This test has to come first, so that "# x" or an empty line inside a fence stays code. The
    // original line is stored, not the stripped one, which keeps indentation.
    if (code) {
      if (core::starts_with(stripped, FENCE)) {
        blocks.push_back(make_block("code", core::join(*code, "\n")));
        code.reset();
      } else {
        code->push_back(line);
      }
      continue;
    }
    if (core::starts_with(stripped, FENCE)) {
      flush_para();
      // Anything after the opening backticks, such as a language name, is not stored.
      code.emplace();
      continue;
    }
    if (stripped.empty()) {
      flush_para();
      continue;
    }
    if (stripped == "---") {
      flush_para();
      blocks.push_back(make_block("divider", ""));
      continue;
    }
    // The first match wins, so the to-do prefixes must precede "- " in the table, or "- [x] done"
    // would become a bullet with the text "[x] done". Indentation is already stripped, so nested
    // items become flat ones.
    const auto line_type = std::find_if(LINE_TYPES.begin(), LINE_TYPES.end(), [&](const Pair& p) {
      return core::starts_with(stripped, p.first);
    });
    if (line_type != LINE_TYPES.end()) {
      flush_para();
      blocks.push_back(make_block(line_type->second, stripped.substr(line_type->first.size())));
      continue;
    }
    if (const auto m = numbered_re().match(stripped)) {
      flush_para();
      // Drops the matched marker, four characters for "12) go", leaving "go". The number is not
      // kept, and rendering writes "1. " for every numbered item.
      blocks.push_back(make_block("numbered", stripped.substr(m->text.size())));
      continue;
    }
    para.push_back(stripped);
  }
  // A fence that is never closed still yields its code block. No paragraph can be waiting then,
  // because opening the fence flushed it.
  if (code) blocks.push_back(make_block("code", core::join(*code, "\n")));
  flush_para();
  return blocks;
}

// Undoes hard wrapping before parsing: "- one" followed by an indented "two" becomes "- one two",
// where markdown_to_blocks alone would make a bullet and a separate paragraph.
Json seeded_blocks(std::string_view text) {
  std::vector<std::string> lines;
  bool joinable = false;  // the last line is a list item, quote or paragraph line
  bool fenced = false;
  for (const std::string& line : core::split_lines(text)) {
    const std::string stripped = core::strip(line);
    if (fenced || core::starts_with(stripped, FENCE)) {
      // The fence line itself flips the state and is kept, like the code between the fences,
      // exactly as written.
      if (core::starts_with(stripped, FENCE)) fenced = !fenced;
      lines.push_back(line);
      joinable = false;
    } else if (stripped.empty()) {
      lines.push_back(line);
      joinable = false;
    } else if (joinable && !starts_block(stripped)) {
      lines.back() += " " + stripped;
    } else {
      lines.push_back(line);
      // Headings and dividers end on their own line, so text directly below one starts a new
      // paragraph instead of joining it.
      joinable = stripped != "---" && !core::starts_with(stripped, "#");
    }
  }
  return markdown_to_blocks(core::join(lines, "\n"));
}

bool is_product_sentinel(std::string_view text) {
  return any_sentinel_re().match(text).has_value();
}

Json blocks_in_order(const Json& blocks) {
  Json out = Json::array();
  for (const Json* b : detail::sorted_blocks(blocks)) {
    Json block = *b;
    // The position in the array now carries the order. The key is erased from a copy, so the
    // caller's blocks stay as they were.
    block.erase("order");
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace tessel::refresh
