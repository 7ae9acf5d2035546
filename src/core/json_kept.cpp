// rewrite_kept: the texts of a kept value changed where a walk says, in its
// bytes, without a tree. Kept bytes are the writer's text escaped again, so
// their layout is fixed: ", " and ": " between entries, and every quote and
// backslash of the JSON text behind a backslash of its own.
#include "core/json_kept.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_escape.hpp"

namespace tessel::core {

namespace {

using detail::json_reader::put_unescaped;

// One text to replace: its bytes in the kept text, and those of its new value
// (escaped as kept bytes hold it) in Rewriter::repl_.
struct Edit {
  std::size_t at, size, from, new_size;
};

class Rewriter {
 public:
  Rewriter(std::string_view text, std::string_view needle, const KeptWalk& walk)
      : p_(text.data()),
        begin_(text.data()),
        end_(text.data() + text.size()),
        needle_(needle),
        walk_(walk) {}

  void value(int state) {
    switch (*p_) {
      case '{':
        return state == KeptWalk::PASS ? skip() : object(state);
      case '[':
        return state == KeptWalk::PASS ? skip() : array(state);
      case '\\':
        return string(state);
      default:
        // A number or a word: up to the separator or the closing bracket.
        while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
    }
  }

  const std::vector<Edit>& edits() const { return edits_; }
  const std::string& replacements() const { return repl_; }

 private:
  // Past the opening quote of a text: where its closing quote starts.
  const char* text_end(const char* q) const {
    for (;;) {
      const char* const hit =
          static_cast<const char*>(std::memchr(q, '\\', static_cast<std::size_t>(end_ - q)));
      if (hit[1] == '"') return hit;
      // A backslash of the JSON text: the character it escapes follows, a
      // quote or backslash escaped again, anything else as it is.
      q = hit + 2;
      q += *q == '\\' ? 2 : 1;
    }
  }

  // The value at p_ passed over: a text, a number or word, or a container.
  void skip() {
    if (*p_ != '{' && *p_ != '[') return value(KeptWalk::PASS);
    int depth = 0;
    do {
      const char c = *p_;
      if (c == '\\') {
        p_ = text_end(p_ + 2) + 2;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++p_;
    } while (depth > 0);
  }

  static char first(const char* at) { return *at == '\\' ? '"' : *at; }

  void object(int state) {
    ++p_;
    if (*p_ == '}') {
      ++p_;
      return;
    }
    ++depth_;
    for (std::size_t i = 0;; ++i) {
      const char* const from = p_ + 2;
      const char* const to = text_end(from);
      p_ = to + 4;  // the closing quote, ": "
      value(member(state, i, std::string_view(from, static_cast<std::size_t>(to - from))));
      if (*p_++ == '}') break;
      ++p_;
    }
    --depth_;
  }

  // The state of the i-th member of an object at depth_ in `state`, under the
  // key whose kept bytes are `raw`, starting at p_. The objects of a list are
  // alike, as a rule: the walk is asked again only where the member differs
  // from the i-th of the last object at this depth.
  int member(int state, std::size_t i, std::string_view raw) {
    if (members_.size() <= depth_) members_.resize(depth_ + 1);
    std::vector<Member>& last = members_[depth_];
    if (last.size() <= i) last.resize(i + 1);
    Member& m = last[i];
    const char c = first(p_);
    if (m.parent != state || m.first != c || m.key != raw) {
      m.parent = state;
      m.first = c;
      m.key.assign(raw);
      const std::string_view key = decoded(raw.data(), raw.data() + raw.size(), key_);
      m.state = walk_.enter(state, &key, c);
    }
    return m.state;
  }

  void array(int state) {
    ++p_;
    if (*p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      value(walk_.enter(state, nullptr, first(p_)));
      if (*p_++ == ']') return;
      ++p_;
    }
  }

  void string(int state) {
    const char* const from = p_ + 2;
    const char* const to = text_end(from);
    p_ = to + 2;
    if (state == KeptWalk::PASS) return;
    const std::string_view raw(from, static_cast<std::size_t>(to - from));
    if (raw.find(needle_) == std::string_view::npos) return;
    // The texts of a list's items are often alike: the same text in the same
    // state has the same answer.
    if (!(state == last_state_ && raw == last_raw_)) {
      last_state_ = state;
      last_raw_ = raw;
      last_changed_ = walk_.text(state, decoded(from, to, text_), new_);
      if (last_changed_) {
        last_from_ = repl_.size();
        detail::put_chars<true>(repl_, new_);
        last_size_ = repl_.size() - last_from_;
      }
    }
    if (last_changed_)
      edits_.push_back(
          {static_cast<std::size_t>(from - begin_), raw.size(), last_from_, last_size_});
  }

  // The text whose kept bytes lie between from and to: those bytes when they
  // hold no escape, else decoded into scratch.
  static std::string_view decoded(const char* from, const char* to, std::string& scratch) {
    const std::string_view raw(from, static_cast<std::size_t>(to - from));
    if (raw.find('\\') == std::string_view::npos) return raw;
    scratch = "\"";
    put_unescaped(scratch, raw);
    scratch += '"';
    scratch = parse_json(scratch).get<std::string>();
    return scratch;
  }

  const char* p_;
  const char* const begin_;
  const char* const end_;
  const std::string_view needle_;
  const KeptWalk& walk_;
  std::vector<Edit> edits_;
  // What the walk said of a member: its container's state, its key's kept
  // bytes and its first character, then its state.
  struct Member {
    int parent = -1;
    char first = 0;
    std::string key;
    int state = KeptWalk::PASS;
  };
  std::size_t depth_ = 0;                     // of the objects being scanned
  std::vector<std::vector<Member>> members_;  // per depth, per place in the object
  std::string repl_, key_, text_, new_;
  int last_state_ = KeptWalk::PASS;
  std::string_view last_raw_;
  bool last_changed_ = false;
  std::size_t last_from_ = 0, last_size_ = 0;
};

}  // namespace

void rewrite_kept(Json& v, int state, std::string_view needle, const KeptWalk& walk) {
  if (state == KeptWalk::PASS || kept_text(v).find(needle) == std::string_view::npos) return;
  Json::binary_t& bytes = v.get_binary();
  // A kept text ends with its closing bracket, which stops every scan in it.
  Rewriter rewriter(kept_text(v), needle, walk);
  rewriter.value(state);
  const std::vector<Edit>& edits = rewriter.edits();
  if (edits.empty()) return;
  const std::string& repl = rewriter.replacements();

  // In place from the end when no text moves left of where it was: only the
  // room for what grows is new. Otherwise into new storage.
  std::ptrdiff_t delta = 0;
  bool grows = true;
  for (const Edit& e : edits) {
    delta += static_cast<std::ptrdiff_t>(e.new_size) - static_cast<std::ptrdiff_t>(e.size);
    grows = grows && delta >= 0;
  }
  const std::size_t old = bytes.size(), size = old + static_cast<std::size_t>(delta);
  if (grows) {
    bytes.resize(size);
    std::uint8_t* const b = bytes.data();
    std::size_t end = old;
    auto shift = static_cast<std::size_t>(delta);
    for (auto e = edits.rbegin(); e != edits.rend(); ++e) {
      const std::size_t after = e->at + e->size;
      std::memmove(b + after + shift, b + after, end - after);
      shift -= e->new_size - e->size;
      std::memcpy(b + e->at + shift, repl.data() + e->from, e->new_size);
      end = e->at;
    }
    return;
  }
  Json::binary_t::container_type out(size);
  std::size_t from = 0, to = 0;
  for (const Edit& e : edits) {
    std::memcpy(out.data() + to, bytes.data() + from, e.at - from);
    to += e.at - from;
    std::memcpy(out.data() + to, repl.data() + e.from, e.new_size);
    to += e.new_size;
    from = e.at + e.size;
  }
  std::memcpy(out.data() + to, bytes.data() + from, old - from);
  v = kept_value(std::move(out));
}

}  // namespace tessel::core
