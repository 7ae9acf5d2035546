// The regex dialect over PCRE2: pattern rewriting for \s and \S, code-point
// offsets and the iteration rules of find_all and sub.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace tessel::core {

namespace {

// The whitespace set of text.hpp as class items.
constexpr std::string_view SPACE_ITEMS =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// The pattern with \s and \S spelled as the whitespace set.
std::string rewrite(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  // Has to follow the brackets as PCRE2 reads them, since it decides how \s is spelled.
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      // An escape is taken as a pair, so in \\s the second backslash is used up and the s stays a
      // plain letter. A lone backslash at the end is copied below and left for the compile step to
      // judge.
      const char e = p[++i];
      if (e == 's') {
        // Inside a class the items go in bare, so [\s,] stays one class; outside they need
        // brackets of their own.
        if (in_class) {
          out += SPACE_ITEMS;
        } else {
          out += '[';
          out += SPACE_ITEMS;
          out += ']';
        }
      } else if (e == 'S') {
        if (in_class)
          throw ValueError("bad regular expression: \\S inside a character class is not supported");
        out += "[^";
        out += SPACE_ITEMS;
        out += ']';
      } else if (e == 'Q') {
        // Quoted run: copied as it stands up to \E.
        const std::size_t end = p.find("\\E", i + 1);
        // With i at the Q, the copy starts at the backslash before it. In a\Q.\s\Eb the \E is
        // found at 6, stop is 8, bytes 1 to 7 are copied and the loop goes on at the b. Without \E
        // the run reaches the end of the pattern.
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i - 1, stop - (i - 1)));
        i = stop - 1;
      } else {
        out += '\\';
        out += e;
      }
      continue;
    }
    out += c;
    if (in_class) {
      // A POSIX name such as [:alpha:] is copied whole, or its "]" would be taken for the end of
      // the class.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i + 1, end + 2 - (i + 1)));
          i = end + 1;
        }
      } else if (c == ']') {
        in_class = false;
      }
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
    }
  }
  return out;
}

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative length means PCRE2 gave no text for the code, so the number is shown instead.
  return n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n))
               : std::string("error ") + std::to_string(code);
}

// Byte to code-point offsets for ascending positions in one text.
class CpCursor {
 public:
  explicit CpCursor(std::string_view s) : s_(s) {}
  std::size_t at(std::size_t byte) {
    // Only the bytes since the last position are counted; a step backwards starts again from zero.
    // In "aéb", at(1) gives 1, then at(3) counts the two bytes of é as one and gives 2.
    if (byte < byte_) byte_ = cp_ = 0;
    cp_ += byte_to_cp(s_.substr(byte_), byte - byte_);
    byte_ = byte;
    return cp_;
  }

 private:
  std::string_view s_;
  std::size_t byte_ = 0, cp_ = 0;
};

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // The code is still null when the constructor throws on a bad pattern; pcre2_code_free accepts
  // that.
  ~Impl() { pcre2_code_free(code); }

  // Runs one match at byte offset start; false when none. Throws on engine errors.
  bool run(std::string_view s, std::size_t start, uint32_t options, pcre2_match_data* md) const {
    // The UTF check is skipped, so s must be valid UTF-8 and start must lie on a character
    // boundary; callers replace invalid bytes first.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                               options | PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw RuntimeError("regular expression match failed: " + pcre_message(rc));
    return true;
  }

  Match make(std::string_view s, pcre2_match_data* md, CpCursor& cur) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const uint32_t pairs = pcre2_get_ovector_count(md);
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    Match m;
    m.text = std::string(s.substr(ov[0], ov[1] - ov[0]));
    m.start = cur.at(ov[0]);
    m.end = cur.at(ov[1]);
    m.groups.reserve(groups);
    for (uint32_t g = 1; g <= groups; ++g) {
      // A group that took no part is nullopt, unlike one that matched empty text: (a)|(b) on "b"
      // gives nullopt and "b".
      if (g >= pairs || ov[2 * g] == PCRE2_UNSET)
        m.groups.emplace_back(std::nullopt);
      else
        m.groups.emplace_back(std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
    }
    return m;
  }

  // Calls on(match, begin, end) for every non-overlapping match. After an empty
  // match the next one may not be empty at the same place (PCRE2's /g rule).
  template <class F>
  void each(std::string_view s, F&& on) const {
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    CpCursor cur(s);
    std::size_t pos = 0;
    bool after_empty = false;
    // The end itself is tried too, for an empty match there. With a* on "ba" the matches are "" at
    // 0, "a" at 1 and "" at 2.
    while (pos <= s.size()) {
      const uint32_t opts = after_empty ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
      if (!run(s, pos, opts, md.get())) {
        if (!after_empty) break;
        // No non-empty match here: step over one code point and search again.
        after_empty = false;
        if (pos >= s.size()) break;
        // Continuation bytes are stepped over as well, so the next search starts on a whole
        // character, as run() needs.
        std::size_t step = 1;
        while (pos + step < s.size() && (static_cast<unsigned char>(s[pos + step]) & 0xC0) == 0x80)
          ++step;
        pos += step;
        continue;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      on(make(s, md.get(), cur), ov[0], ov[1]);
      pos = ov[1];
      after_empty = ov[0] == ov[1];
    }
  }

  std::optional<Match> first(std::string_view text, uint32_t options) const {
    std::string clean;
    std::string_view s = text;
    // The view points into clean, which must live as long as s. Offsets then count in the replaced
    // text, not in the caller's.
    if (!valid_utf8(text)) s = clean = sanitize_utf8(text);
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    if (!run(s, 0, options, md.get())) return std::nullopt;
    CpCursor cur(s);
    return make(s, md.get(), cur);
  }
};

Regex::Regex(std::string_view pattern, Flags flags) : impl_(std::make_unique<Impl>()) {
  const std::string rewritten = rewrite(pattern);
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> ctx(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  // Set explicitly so that the dot, ^ and $ don't depend on the newline PCRE2 was built with.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                              options, &err, &offset, ctx.get());
  if (!impl_->code) throw ValueError("bad regular expression: " + pcre_message(err));
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
}

Regex::~Regex() = default;
// A moved-from Regex has no Impl and can only be assigned to or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::match(std::string_view s) const {
  // Anchored at the start only: the pattern ab matches "abc".
  return impl_->first(s, PCRE2_ANCHORED);
}

std::optional<Match> Regex::search(std::string_view s) const { return impl_->first(s, 0); }

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::string clean;
  std::string_view s = text;
  if (!valid_utf8(text)) s = clean = sanitize_utf8(text);
  std::vector<Match> out;
  impl_->each(s, [&](Match&& m, std::size_t, std::size_t) { out.push_back(std::move(m)); });
  return out;
}

std::string Regex::sub(std::string_view text,
                       const std::function<std::string(const Match&)>& fn) const {
  std::string clean;
  std::string_view s = text;
  if (!valid_utf8(text)) s = clean = sanitize_utf8(text);
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  impl_->each(s, [&](Match&& m, std::size_t begin, std::size_t end) {
    // Copies the text between the previous match and this one; for an empty match, copied stays
    // where the match is. Replacing a* by "-" in "ba" gives "-b--".
    out.append(s, copied, begin - copied);
    out += fn(m);
    copied = end;
  });
  // The tail after the last match, or the whole text when nothing matched.
  out.append(s, copied, s.size() - copied);
  return out;
}

std::string Regex::sub(std::string_view s, std::string_view replacement) const {
  // The replacement is inserted literally; group references such as \1 or $1 are not expanded.
  return sub(s, [&](const Match&) { return std::string(replacement); });
}

}  // namespace tessel::core
