// Display names, alias lines and the respelling of texts and tool results.
#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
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

KeyKind kind_of(std::string_view k) {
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

// kind_of, looked up: asked once per member of every walked mapping.
KeyKind key_kind(std::string_view k) {
  static const std::unordered_map<std::string_view, KeyKind> kinds = [] {
    std::unordered_map<std::string_view, KeyKind> m;
    for (const std::string_view key : detail::CONTENT_KEYS) m.emplace(key, kind_of(key));
    for (const std::string_view key : detail::GUIDANCE_KEYS) m.emplace(key, kind_of(key));
    for (const std::string_view key : detail::DOC_NAME_KEYS) m.emplace(key, kind_of(key));
    m.emplace("next_call", KeyKind::next_call);
    return m;
  }();
  const auto it = kinds.find(k);
  return it == kinds.end() ? KeyKind::other : it->second;
}

// How respell_guidance treats a value, decided from the state of its
// container, its key and its kind. The walk over a tree and the one over a
// kept text (core::rewrite_kept) share these states.
enum State : int {
  PASS = core::KeptWalk::PASS,  // unchanged
  WALK,                         // a list or mapping walked in full
  GUIDANCE_MAP,                 // a guidance mapping: its texts respelled, one level
  CONTENT_LIST,                 // a content list: its mappings walked
  RESPELL,                      // a text whose tool names are respelled
  BODY,                         // a "body" text: the truncation marker rewritten
};

// The state of a member's value under key k that starts with `first` ('"' for a
// text, '[' or '{' for a container) in a walked mapping.
State member_state(std::string_view k, char first) {
  const bool text = first == '"', list = first == '[', map = first == '{';
  switch (key_kind(k)) {
    case KeyKind::body:
      return text ? BODY : PASS;
    case KeyKind::content_list:
      return list ? CONTENT_LIST : PASS;
    case KeyKind::content:
      return PASS;
    case KeyKind::guidance:
      return text ? RESPELL : map ? GUIDANCE_MAP : list ? WALK : PASS;
    case KeyKind::next_call:
      return list ? WALK : PASS;
    case KeyKind::other:
      break;
  }
  return list || map ? WALK : PASS;
}

// The state of a value inside a container in state `parent`: a member's under
// key, an item's when key is null.
State child_state(int parent, const std::string_view* key, char first) {
  switch (parent) {
    case WALK:
      if (key != nullptr) return member_state(*key, first);
      return first == '"' ? RESPELL : first == '[' || first == '{' ? WALK : PASS;
    case GUIDANCE_MAP:
      return first == '"' && !is_doc_names(*key) ? RESPELL : PASS;
    case CONTENT_LIST:
      return first == '{' ? WALK : PASS;
    default:
      return PASS;
  }
}

// The new value of a text in state RESPELL or BODY, when it changes.
bool respelled(int state, std::string_view text, const DisplayFn& disp, std::string& out) {
  if (state == BODY) {
    // Only the text from the first marker on is rebuilt.
    const std::size_t hit = core::find(text, detail::TRUNC_TEXT);
    if (hit == std::string::npos) return false;
    out.assign(text.substr(0, hit));
    out += core::replace_all(text.substr(hit), detail::TRUNC_TEXT,
                             "read " + disp("tessel_doc_get") + "('");
    return true;
  }
  if (!core::has_tool_name(text)) return false;
  out = core::replace_tool_names(text, disp);
  return out != text;
}

// Texts in kept values change as they would in the tree.
class KeptRespell final : public core::KeptWalk {
 public:
  explicit KeptRespell(const DisplayFn& disp) : disp_(disp) {}
  const DisplayFn& disp() const { return disp_; }
  int enter(int parent, const std::string_view* key, char first) const override {
    return child_state(parent, key, first);
  }
  bool text(int state, std::string_view text, std::string& out) const override {
    return respelled(state, text, disp_, out);
  }

 private:
  const DisplayFn& disp_;
};

// The first character of v's JSON text, as far as the states tell kinds apart.
char first_of(const Json& v) {
  if (v.is_string()) return '"';
  if (v.is_array()) return '[';
  if (v.is_object()) return '{';
  if (core::is_kept(v)) return core::kept_text(v).front();
  return '0';
}

void walk(Json& v, int state, const KeptRespell& kept) {
  switch (state) {
    case PASS:
      return;
    case RESPELL:
    case BODY: {
      std::string out;
      if (respelled(state, v.get_ref<const std::string&>(), kept.disp(), out)) v = std::move(out);
      return;
    }
    default:
      break;
  }
  if (core::is_kept(v)) return core::rewrite_kept(v, state, "tessel_", kept);
  if (v.is_array()) {
    for (Json& item : v) walk(item, child_state(state, nullptr, first_of(item)), kept);
  } else {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string_view key = it.key();
      walk(*it, child_state(state, &key, first_of(*it)), kept);
    }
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
  walk(obj, child_state(WALK, nullptr, first_of(obj)), KeptRespell(disp));
  return obj;
}

}  // namespace tessel::surfaces
