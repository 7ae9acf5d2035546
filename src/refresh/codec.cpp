// The codec between a doc page's blocks and the Markdown agents read and write.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

const core::Regex& any_sentinel_re() {
  static const core::Regex re(R"(^\s*\{\s*"__tessel_[a-z_]+__")");
  return re;
}

const core::Regex& numbered_re() {
  static const core::Regex re(R"(^\d+[.)]\s+)");
  return re;
}

double order_key(const Json& block) {
  const auto it = block.find("order");
  if (it == block.end() || !core::truthy(*it)) return 0.0;
  return core::to_float(*it);
}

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

// The type a block renders as: its block_type, "paragraph" when that is empty.
std::string type_of(const Json& block) {
  const auto it = block.find("block_type");
  return it == block.end() || !core::truthy(*it) ? std::string("paragraph") : core::text_form(*it);
}

// True when the block's Markdown keeps all of it: a type of the codec's
// vocabulary ("text" is the legacy paragraph) and no set member beyond these.
bool markdown_carries(const Json& block) {
  const std::string type = type_of(block);
  if (prefix_of(type) == nullptr && type != "paragraph" && type != "text" && type != "code" &&
      type != "divider") {
    return false;
  }
  for (auto it = block.begin(); it != block.end(); ++it) {
    const std::string& key = it.key();
    if (key != "block_id" && key != "block_type" && key != "text" && key != "order" &&
        core::truthy(*it)) {
      return false;
    }
  }
  return true;
}

// A line that starts a block of its own when Markdown is read.
bool starts_block(std::string_view stripped) {
  return stripped == "---" || core::starts_with(stripped, FENCE) ||
         std::any_of(LINE_TYPES.begin(), LINE_TYPES.end(),
                     [&](const Pair& p) { return core::starts_with(stripped, p.first); }) ||
         numbered_re().match(stripped).has_value();
}

// One block as Markdown reads it back.
using Piece = std::pair<std::string, std::string>;  // block_type, text

Piece piece_of(const Json& block) {
  return {block["block_type"].get<std::string>(), block["text"].get<std::string>()};
}

// The index pairs of a longest common run of pieces of a and b, in order. The
// equal ends are matched first; a middle too large to compare in full is
// matched nowhere.
std::vector<std::pair<std::size_t, std::size_t>> common_run(const std::vector<Piece>& a,
                                                            const std::vector<Piece>& b) {
  constexpr std::size_t MAX_CELLS = std::size_t{1} << 22;
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < head; ++i) out.emplace_back(i, i);
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= MAX_CELLS) {
    // len[i][j]: the longest common run of a[head+i..] and b[head+j..] in the middle.
    std::vector<std::uint32_t> len((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
      return len[i * (m + 1) + j];
    };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (a[head + i] == b[head + j]) {
        out.emplace_back(head + i++, head + j++);
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  for (std::size_t k = tail; k > 0; --k) out.emplace_back(a.size() - k, b.size() - k);
  return out;
}

}  // namespace

namespace detail {

std::string block_text(const Json& block) {
  const auto it = block.find("text");
  if (it == block.end() || !core::truthy(*it)) return "";
  return core::text_form(*it);
}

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

std::string render_blocks(const std::vector<const Json*>& rows) {
  std::vector<std::string> out;
  bool last_listy = false;
  for (const Json* block : rows) {
    const std::string text = block_text(*block);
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
        chunk = std::string(prefix->substr(0, prefix->size() - 1));
      } else {
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) chunk += '\n';
          chunk += *prefix;
          chunk += lines[i];
        }
      }
      const bool listy = is_list_type(type);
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
      blocks.push_back(make_block("numbered", stripped.substr(m->text.size())));
      continue;
    }
    para.push_back(stripped);
  }
  if (code) blocks.push_back(make_block("code", core::join(*code, "\n")));
  flush_para();
  return blocks;
}

}  // namespace tessel::refresh

namespace tessel::refresh {

Json seeded_blocks(std::string_view text) {
  std::vector<std::string> lines;
  bool joinable = false;  // the last line is a list item, quote or paragraph line
  bool fenced = false;
  for (const std::string& line : core::split_lines(text)) {
    const std::string stripped = core::strip(line);
    if (fenced || core::starts_with(stripped, FENCE)) {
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
    block.erase("order");
    out.push_back(std::move(block));
  }
  return out;
}

BlockMerge merge_blocks(const Json& current, std::string_view markdown) {
  const Json old = blocks_in_order(current);
  // The pieces each old block reads back as, and the old block of each piece.
  std::vector<Piece> was;
  std::vector<std::size_t> from;
  std::vector<std::size_t> pieces(old.size(), 0);
  for (std::size_t i = 0; i < old.size(); ++i) {
    for (const Json& p : markdown_to_blocks(detail::render_blocks({&old[i]}))) {
      was.push_back(piece_of(p));
      from.push_back(i);
      ++pieces[i];
    }
  }
  const Json fresh = markdown_to_blocks(markdown);
  std::vector<Piece> now;
  for (const Json& p : fresh) now.push_back(piece_of(p));
  const auto run = common_run(was, now);

  // An old block is kept when each of its pieces is matched, to pieces that follow
  // each other; one that renders nothing is always kept.
  std::vector<std::size_t> matched(old.size(), 0);
  std::vector<std::optional<std::size_t>> first_in(old.size()), last_in(old.size());
  std::vector<std::optional<std::size_t>> match_of(now.size());
  for (const auto& [i, j] : run) {
    const std::size_t k = from[i];
    ++matched[k];
    if (!first_in[k]) first_in[k] = j;
    last_in[k] = j;
    match_of[j] = k;
  }
  std::vector<bool> kept(old.size());
  for (std::size_t k = 0; k < old.size(); ++k) {
    kept[k] =
        pieces[k] == 0 || (matched[k] == pieces[k] && *last_in[k] - *first_in[k] + 1 == pieces[k]);
  }

  BlockMerge out;
  // A block the Markdown cannot carry that is not kept: changed (some of it
  // matched), or replaced (text was written where it stood), is flattened.
  for (std::size_t i = 0; i < was.size() && !out.flattened;) {
    const std::size_t k = from[i];
    std::size_t end = i;
    while (end < was.size() && from[end] == k) ++end;
    if (!kept[k] && !markdown_carries(old[k])) {
      bool replaced = matched[k] > 0;
      if (!replaced) {
        // The matches around the block: anything new between them replaces it.
        std::optional<std::size_t> before, after;
        for (const auto& [a, b] : run) {
          if (a < i) before = b;
          if (a >= end && !after) after = b;
        }
        const std::size_t lo = before ? *before + 1 : 0;
        const std::size_t hi = after ? *after : now.size();
        replaced = hi > lo;
      }
      if (replaced) out.flattened = old[k];
    }
    i = end;
  }

  std::vector<bool> placed(old.size(), false);
  const auto place = [&](std::size_t k) {
    out.blocks.push_back(old[k]);
    placed[k] = true;
  };
  // The blocks that render nothing stay beside the block before them.
  const auto place_silent_after = [&](std::size_t k) {
    for (std::size_t next = k; next < old.size() && pieces[next] == 0; ++next) place(next);
  };
  place_silent_after(0);
  for (std::size_t j = 0; j < now.size(); ++j) {
    const std::optional<std::size_t> k = match_of[j];
    if (k && kept[*k]) {
      if (placed[*k]) continue;
      for (std::size_t s = 0; s < *k; ++s) {
        if (pieces[s] == 0 && !placed[s]) place(s);
      }
      place(*k);
      place_silent_after(*k + 1);
    } else {
      out.blocks.push_back(fresh[j]);
    }
  }
  for (std::size_t k = 0; k < old.size(); ++k) {
    if (pieces[k] == 0 && !placed[k]) place(k);
  }
  return out;
}

}  // namespace tessel::refresh
