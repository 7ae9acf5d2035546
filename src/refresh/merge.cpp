// An edited Markdown text applied to the page blocks it was made from: what the edit left
// alone stays as the page held it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/text.hpp"
#include "refresh/internal.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// The block types whose Markdown reads back as the same type.
constexpr std::array<std::string_view, 11> CARRIED_TYPES = {
    "paragraph", "heading_1", "heading_2", "heading_3", "bulleted", "numbered",
    "todo",      "todo_done", "quote",     "code",      "divider"};

// Past this many cells the middle of two texts is compared as wholly rewritten.
constexpr std::size_t MAX_DIFF_CELLS = 4'000'000;

std::string type_of(const Json& block) {
  const auto it = block.find("block_type");
  return it == block.end() || !core::truthy(*it) ? "paragraph" : core::text_form(*it);
}

// A block whose Markdown keeps all of it: a carried type, and no set member beyond its id,
// type, text and order (a flag or a colour would be lost).
bool carried(const Json& block) {
  const std::string type = type_of(block);
  if (std::find(CARRIED_TYPES.begin(), CARRIED_TYPES.end(), type) == CARRIED_TYPES.end()) {
    return false;
  }
  for (auto it = block.begin(); it != block.end(); ++it) {
    const std::string& key = it.key();
    if (key != "block_id" && key != "id" && key != "block_type" && key != "text" &&
        key != "order" && core::truthy(*it)) {
      return false;
    }
  }
  return true;
}

// The block as it is written back: every member but "order", which the engine gives anew.
Json as_held(const Json& block) {
  Json out = block;
  out.erase("order");
  return out;
}

enum class Op { keep, drop, add };
struct Step {
  Op op;
  std::size_t old_index;  // keep, drop: the old unit; add: the old units before it
  std::size_t new_index;  // keep, add: the new unit
};

// The steps that turn old into new, keeping a longest common subsequence.
std::vector<Step> diff(const std::vector<Json>& old, const Json& now) {
  const std::size_t n = old.size(), m = now.size();
  std::size_t head = 0;
  while (head < n && head < m && old[head] == now[head]) ++head;
  std::size_t tail = 0;
  while (tail < n - head && tail < m - head && old[n - 1 - tail] == now[m - 1 - tail]) ++tail;
  const std::size_t rows = n - head - tail, cols = m - head - tail;

  std::vector<Step> steps;
  for (std::size_t i = 0; i < head; ++i) steps.push_back({Op::keep, i, i});
  // lcs[i][j]: the longest common run of old[head + i ..] and new[head + j ..].
  std::vector<std::uint32_t> lcs;
  if (rows * cols <= MAX_DIFF_CELLS) {
    lcs.assign((rows + 1) * (cols + 1), 0);
    for (std::size_t i = rows; i-- > 0;) {
      for (std::size_t j = cols; j-- > 0;) {
        std::uint32_t& cell = lcs[i * (cols + 1) + j];
        cell = old[head + i] == now[head + j]
                   ? lcs[(i + 1) * (cols + 1) + j + 1] + 1
                   : std::max(lcs[(i + 1) * (cols + 1) + j], lcs[i * (cols + 1) + j + 1]);
      }
    }
  }
  const auto at = [&](std::size_t i, std::size_t j) {
    return lcs.empty() ? 0u : lcs[i * (cols + 1) + j];
  };
  std::size_t i = 0, j = 0;
  while (i < rows || j < cols) {
    if (i < rows && j < cols && !lcs.empty() && old[head + i] == now[head + j] &&
        at(i, j) == at(i + 1, j + 1) + 1) {
      steps.push_back({Op::keep, head + i++, head + j++});
    } else if (i < rows && (j == cols || at(i + 1, j) >= at(i, j + 1))) {
      steps.push_back({Op::drop, head + i++, 0});
    } else {
      steps.push_back({Op::add, head + i, head + j++});
    }
  }
  for (std::size_t k = 0; k < tail; ++k) steps.push_back({Op::keep, n - tail + k, m - tail + k});
  return steps;
}

using Count = std::function<std::size_t(std::size_t)>;

// The refusal of the first touched block with units whose type the Markdown cannot carry.
std::optional<BlockMerge> refusal(const std::vector<const Json*>& rows,
                                  const std::vector<bool>& touched, const Count& count) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (touched[r] && count(r) > 0 && !carried(*rows[r])) {
      return BlockMerge{.blocks = Json::array(),
                        .refused = BlockMerge::Refused{r + 1, as_held(*rows[r])}};
    }
  }
  return std::nullopt;
}

// When the blocks' own Markdown does not add up to the page's (a fence left open), no unit
// can be told apart: every block with units counts as touched, and the blocks that render
// nothing keep their place before or after the new ones.
BlockMerge rewritten(const std::vector<const Json*>& rows, const std::vector<std::size_t>& first,
                     const Count& count, const Json& now) {
  if (std::optional<BlockMerge> refused =
          refusal(rows, std::vector<bool>(rows.size(), true), count)) {
    return *refused;
  }
  BlockMerge out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (count(r) == 0 && first[r] == 0) out.blocks.push_back(as_held(*rows[r]));
  }
  for (const Json& b : now) out.blocks.push_back(b);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (count(r) == 0 && first[r] > 0) out.blocks.push_back(as_held(*rows[r]));
  }
  return out;
}

}  // namespace

BlockMerge merge_markdown(const Json& blocks, std::string_view markdown) {
  const std::vector<const Json*> rows = detail::sorted_blocks(blocks);
  // Each block's own Markdown, read back: its units. Blocks that render nothing have none.
  std::vector<Json> units;
  std::vector<std::size_t> owner, first(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    first[r] = units.size();
    for (Json& u : markdown_to_blocks(detail::render_blocks({rows[r]}))) {
      units.push_back(std::move(u));
      owner.push_back(r);
    }
  }
  const Count count = [&](std::size_t r) {
    return (r + 1 < rows.size() ? first[r + 1] : units.size()) - first[r];
  };
  const Json now = markdown_to_blocks(markdown);
  const Json whole = markdown_to_blocks(detail::render_blocks(rows));
  const bool attributed =
      whole.size() == units.size() && std::equal(units.begin(), units.end(), whole.begin());

  if (!attributed) return rewritten(rows, first, count, now);

  // A block is touched when the edit drops one of its units or adds a unit inside it.
  const std::vector<Step> steps = diff(units, now);
  std::vector<bool> touched(rows.size(), false);
  for (const Step& s : steps) {
    if (s.op == Op::drop) touched[owner[s.old_index]] = true;
    if (s.op == Op::add && s.old_index > 0 && s.old_index < units.size() &&
        owner[s.old_index - 1] == owner[s.old_index]) {
      touched[owner[s.old_index]] = true;
    }
  }
  if (std::optional<BlockMerge> refused = refusal(rows, touched, count)) return *refused;

  BlockMerge out;
  std::vector<bool> done(rows.size(), false);  // every unit of the block is behind
  std::size_t next_row = 0;                    // the first block not passed yet
  // Writes the blocks that render nothing and stand before old unit k.
  const auto settle = [&](std::size_t k) {
    while (next_row < rows.size()) {
      if (count(next_row) > 0 && !done[next_row]) break;
      if (count(next_row) == 0) {
        if (first[next_row] > k) break;
        out.blocks.push_back(as_held(*rows[next_row]));
      }
      ++next_row;
    }
  };
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    // A run of changes goes in where it starts, after the blocks without units there.
    if (s == 0 || steps[s - 1].op == Op::keep || step.op == Op::keep) settle(step.old_index);
    if (step.op == Op::add) {
      out.blocks.push_back(now[step.new_index]);
      continue;
    }
    const std::size_t r = owner[step.old_index];
    if (step.op == Op::keep) {
      if (touched[r]) {
        out.blocks.push_back(now[step.new_index]);
      } else if (step.old_index == first[r]) {
        out.blocks.push_back(as_held(*rows[r]));
      }
    }
    if (step.old_index + 1 == first[r] + count(r)) done[r] = true;
  }
  settle(units.size());
  return out;
}

}  // namespace tessel::refresh
