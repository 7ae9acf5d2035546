// Display names, alias lines and the respelling of texts and tool results.
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "core/tool_names.hpp"
#include "surfaces/surfaces.hpp"

namespace tessel::surfaces {

namespace {

// How respell_guidance treats the value under a key.
enum class KeyKind { other, guidance, content, content_list, body, next_call };

bool is_doc_names(std::string_view k) {
  const auto& names = detail::DOC_NAME_KEYS;
  return std::find(names.begin(), names.end(), k) != names.end();
}

// The order of the tests matters: "body" and lists such as "pages" also stand in CONTENT_KEYS, and
// testing that table first would turn them into plain content that is never entered.
KeyKind key_kind(std::string_view k) {
  if (k == "body") return KeyKind::body;
  if (k == "docs" || k == "pinned" || k == "skills" || k == "pages" || k == "items" ||
      is_doc_names(k)) {
    return KeyKind::content_list;
  }
  const auto& content = detail::CONTENT_KEYS;
  if (std::find(content.begin(), content.end(), k) != content.end()) return KeyKind::content;
  const auto& guidance = detail::GUIDANCE_KEYS;
  if (std::find(guidance.begin(), guidance.end(), k) != guidance.end()) return KeyKind::guidance;
  if (k == "next_call") return KeyKind::next_call;
  return KeyKind::other;
}

// Respells a text value in place; a text without tool names is left as it is.
void respell_string(Json& v, const DisplayFn& disp) {
  // Callers check is_string first, because get_ref needs the value to hold a string.
  auto& s = v.get_ref<std::string&>();
  if (core::has_tool_name(s)) s = core::replace_tool_names(s, disp);
}

void walk(Json& v, const DisplayFn& disp);

// A return means the value is finished; a break leads to the last line, which walks objects and
// arrays.
void walk_entry(std::string_view key, Json& v, const DisplayFn& disp) {
  switch (key_kind(key)) {
    case KeyKind::body:
      if (v.is_string()) {
        // One search over the body; only the text from the first marker on is rebuilt.
        auto& body = v.get_ref<std::string&>();
        // Other tool names in the body stay. With a compact display function, "read
        // tessel_doc_get('" becomes "read tessel_docs_read(op='get')('".
        const std::size_t hit = core::find(body, detail::TRUNC_TEXT);
        if (hit != std::string::npos) {
          body.replace(hit, std::string::npos,
                       core::replace_all(std::string_view(body).substr(hit), detail::TRUNC_TEXT,
                                         "read " + disp("tessel_doc_get") + "('"));
        }
      }
      return;
    case KeyKind::content_list:
      if (v.is_array()) {
        for (Json& item : v) {
          // Text items are kept, since they may be saved doc names; an object item is walked, so a
          // "note" inside it is still respelled.
          if (item.is_object()) walk(item, disp);
        }
      }
      return;
    case KeyKind::content:
      return;
    case KeyKind::guidance:
      if (v.is_string()) {
        respell_string(v, disp);
        return;
      }
      if (v.is_object()) {
        // Only the direct text values of a guidance object are respelled, whatever their key,
        // apart from doc names; nested objects and arrays stay as they are. A guidance array takes
        // the break below and is walked in full.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (it->is_string() && !is_doc_names(it.key())) respell_string(*it, disp);
        }
        return;
      }
      break;
    case KeyKind::next_call:
      // A next_call object passes through whole, including the texts nested in it.
      if (v.is_object()) return;
      break;
    case KeyKind::other:
      break;
  }
  // A text directly under an unlisted key is left alone, while texts in an array under that key
  // are respelled, because walk handles array items without a key.
  if (v.is_object() || v.is_array()) walk(v, disp);
}

void walk(Json& v, const DisplayFn& disp) {
  if (v.is_string()) {
    respell_string(v, disp);
  } else if (v.is_array()) {
    for (Json& item : v) walk(item, disp);
  } else if (v.is_object()) {
    // Only values change, never keys, which keeps the shape and key order and lets the iteration
    // go on safely.
    for (auto it = v.begin(); it != v.end(); ++it) walk_entry(it.key(), *it, disp);
  }
}

}  // namespace

DisplayFn display_name(const Surface& surface) {
  auto shown = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const SurfaceTool& st : surface) {
    for (const auto& [op, tool] : st.ops) (*shown)[tool] = st.name + "(op='" + op + "')";
  }
  // Without family tools there is nothing to map, so the function returned just copies the name.
  if (shown->empty()) return [](std::string_view name) { return std::string(name); };
  // The function owns the map through a shared pointer: its copies share one map, and it may
  // outlive the surface it was built from.
  return [shown = std::shared_ptr<const std::map<std::string, std::string, std::less<>>>(
              std::move(shown))](std::string_view name) {
    const auto it = shown->find(name);
    return it == shown->end() ? std::string(name) : it->second;
  };
}

std::string alias_lines(const Surface& surface) {
  std::vector<std::string> lines;
  for (const SurfaceTool& st : surface) {
    for (const auto& [op, tool] : st.ops)
      lines.push_back(tool + " \u2192 " + st.name + " op=" + op);
  }
  return core::join(lines, "; ");
}

NameSet surface_names(const Surface& surface) {
  NameSet names;
  for (const SurfaceTool& st : surface) names.insert(st.name);
  return names;
}

std::string respell_text(std::string_view text, const DisplayFn& disp) {
  return core::replace_tool_names(text, disp);
}

Json respell_guidance(Json obj, const DisplayFn& disp) {
  walk(obj, disp);
  // As a by-value parameter, obj is moved out here without a second copy.
  return obj;
}

std::vector<std::string> unwalked_keys() {
  std::vector<std::string> keys;
  for (const std::string_view k : detail::CONTENT_KEYS) {
    const KeyKind kind = key_kind(k);
    // Asking key_kind keeps this list in step with walk_entry. Of the 16 content keys, the five
    // content lists (items, pages, docs, pinned, skills) drop out and 11 remain.
    if (kind == KeyKind::body || kind == KeyKind::content) keys.emplace_back(k);
  }
  return keys;
}

}  // namespace tessel::surfaces
