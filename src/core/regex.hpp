// The regular-expression dialect every module uses, over PCRE2 in UTF and UCP
// mode: \s and \S are the whitespace set of text.hpp (so U+001C is whitespace),
// \d all Unicode decimal digits, \w Unicode letters, digits and "_", and "$"
// also matches just before a final line feed. Offsets are code points.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::core {

struct Match {
  std::string text;                                // the whole match
  std::size_t start = 0;                           // code-point offset of the match
  std::size_t end = 0;                             // code-point offset just after it
  std::vector<std::optional<std::string>> groups;  // groups 1..n (none when unset)
};

class Regex {
 public:
  struct Flags {
    bool ignore_case = false;
    bool multiline = false;  // "^" and "$" at every line
    bool dotall = false;     // "." also matches a line feed
  };

  // Compiles the pattern once; a bad pattern raises ValueError.
  explicit Regex(std::string_view pattern) : Regex(pattern, Flags{}) {}
  Regex(std::string_view pattern, Flags flags);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // A match that begins at the start of the text (Python's re.match).
  std::optional<Match> match(std::string_view s) const;
  // The first match anywhere (re.search).
  std::optional<Match> search(std::string_view s) const;
  // Every non-overlapping match, left to right (re.finditer). An empty match may
  // follow a match directly; after an empty match the next one must not be empty
  // at the same place: find_all("x*") on "abxd" gives "", "", "x", "", "".
  std::vector<Match> find_all(std::string_view s) const;
  // Every non-overlapping match replaced by what fn returns for it (re.sub).
  std::string sub(std::string_view s, const std::function<std::string(const Match&)>& fn) const;
  // Every non-overlapping match replaced by a fixed text (no group references).
  std::string sub(std::string_view s, std::string_view replacement) const;
  // True when some match exists.
  bool contains(std::string_view s) const { return search(s).has_value(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::core
