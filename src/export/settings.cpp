// Settings from the environment, the path guard, slugs and content hashes.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

// Symbolic links followed in one resolution before the rest is taken as written (a loop).
inline constexpr int MAX_LINKS = 40;

// The length of the valid UTF-8 sequence at s[i]; 0 for a byte that starts none.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  // Lengths are tried from short to long, so the first valid prefix is exactly one character: for
  // a two-byte character, n = 1 fails and n = 2 is returned. A cut-off or stray byte fails at
  // every length.
  for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
    if (core::valid_utf8(s.substr(i, n))) return n;
  }
  return 0;
}

// The value without whitespace at either end, every other byte kept as it is: a path that is
// not UTF-8 still names the file it names.
std::string trimmed(std::string_view s) {
  // These start values make an empty or all-whitespace input end with begin >= end, which yields
  // "". For " a " the loop sets begin = 1 and end = 2.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i);
    // A byte that starts no character counts as content and is stepped over alone, so it is never
    // trimmed away.
    if (n == 0 || !core::is_space(core::to_u32(s.substr(i, n)).front())) {
      begin = std::min(begin, i);
      end = i + std::max<std::size_t>(n, 1);
    }
    i += std::max<std::size_t>(n, 1);
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

// An empty Env, an unset variable and a blank value all come back as "", so callers test only for
// emptiness.
std::string read_setting(const Env& env, std::string_view name) {
  const std::optional<std::string> value = env ? env(name) : std::nullopt;
  return trimmed(value.value_or(""));
}

// The non-empty components of a "/"-separated path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "/a//b/" gives {"a", "b"}: a leading, doubled or trailing slash produces an empty piece, which
  // is skipped. Since start is slash + 1, it passes path.size() after the last piece and ends the
  // loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The components of an absolute path with "." dropped and each ".." taking the component
// before it (none above the file-system root), without reading the file system.
std::vector<std::string> normalise(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& part : split_path(path)) {
    if (part == ".") continue;
    // "/a/../../b" becomes {"b"}: the second ".." finds nothing left to remove and is ignored.
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return out;
}

// Joins only the first count components, so fenced can name each ancestor of a path; {"a", "b"}
// with count 1 gives "/a". The count must not exceed parts.size().
std::string join_path(const std::vector<std::string>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

// True when the path is the root or lies below it, compared component by component.
bool contains(const std::vector<std::string>& root, const std::vector<std::string>& path) {
  // Comparing components keeps "/srv/outer" from passing as part of "/srv/out", which a string
  // prefix test would allow. The size test must come first, because std::equal reads root.size()
  // elements from path.
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// lstat does not follow a final link, so a dangling symbolic link still counts as existing. fenced
// relies on this to have such a link resolved instead of stepping over it.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Looks up the named user, or the user of this process when user is null. An unknown user, a
// failed lookup and an entry without a directory all give nullopt.
std::optional<std::string> home_from_passwd(const char* user) {
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = user ? ::getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit; the buffer doubles from 16 KiB up to 1 MiB, and ERANGE
    // at that size counts as failure.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buffer, so the text is copied before the buffer goes away.
    return std::string(found->pw_dir);
  }
}

// "~" or "~user" at the start of the value replaced by the home directory.
std::string expand_user(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  const std::size_t slash = value.find('/');
  // For "~bob/x" the slash is at 4, so three characters from index 1 give "bob"; "~" and "~/x"
  // give an empty name, meaning the current user.
  const std::string user =
      value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    const char* env_home = std::getenv("HOME");
    // An unset or empty HOME falls back to the password database.
    home = env_home && *env_home ? std::optional<std::string>(env_home) : home_from_passwd(nullptr);
  } else {
    home = home_from_passwd(user.c_str());
  }
  if (!home) {
    throw LookupError("cannot find the home directory of " +
                      (user.empty() ? std::string("the current user") : core::quote(user)));
  }
  // Trailing slashes go before the rest is appended, so home "/" with "~/x" gives "/x" and not
  // "//x"; a bare "~" is then left empty and becomes "/" again.
  std::string out = *home;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += slash == std::string::npos ? "" : value.substr(slash);
  return out.empty() ? "/" : out;
}

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because getenv needs a terminated string, which a string_view does not
    // promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// nullopt means that no root is configured. The links are resolved here because fenced compares
// resolved targets with the root it is given; a root still containing a link would make it refuse
// valid targets.
std::optional<fs::path> export_root(const Env& env) {
  const std::string value = read_setting(env, ENV_EXPORT_ROOT);
  if (value.empty()) return std::nullopt;
  return detail::resolve_links(expand_user(value));
}

// Returns the text unchanged when every character is printable on one line, and a quoted, escaped
// form otherwise. Control characters (below U+0020 and U+007F to U+009F), the separators U+2028
// and U+2029, and invalid UTF-8 all force quoting.
std::string shown(std::string_view text) {
  bool plain = true;
  for (std::size_t i = 0; i < text.size() && plain;) {
    const std::size_t n = sequence_at(text, i);
    const char32_t c = n == 0 ? 0 : core::to_u32(text.substr(i, n)).front();
    plain = n != 0 && c >= 0x20 && !(c >= 0x7F && c < 0xA0) && c != 0x2028 && c != 0x2029;
    i += std::max<std::size_t>(n, 1);
  }
  if (plain) return std::string(text);
  if (core::valid_utf8(text)) return core::quote(text);
  // core::quote for each character, a \xNN of its own for each byte that starts none.
  const bool single = text.find('\'') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double quote, which
  // avoids escaping.
  const char q = single && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, q);
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_at(text, i);
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
      continue;
    }
    const std::string_view c = text.substr(i, n);
    // The backslash and the chosen quote are escaped here, because core::quote sees one character
    // at a time and cannot know q.
    if (c == "\\" || c.front() == q) {
      out += '\\';
      out += c;
    } else {
      const std::string one = core::quote(c);
      // Drops the pair of quotes that core::quote puts around the single character.
      out += one.substr(1, one.size() - 2);
    }
    i += n;
  }
  out += q;
  return out;
}

bool git_enabled(const Env& env) {
  // Case and outer whitespace do not matter, so " YES " enables it; unset or any other value
  // leaves it off.
  const std::string value = core::lower(read_setting(env, ENV_EXPORT_GIT));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string export_dir(const Env& env) {
  const std::string value = read_setting(env, ENV_EXPORT_DIR);
  // dir is a view into value, so it is copied into a new string on return. "/docs/agent/" becomes
  // "docs/agent", and a value of slashes alone selects the default.
  std::string_view dir = value;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string(DEFAULT_EXPORT_DIR) : std::string(dir);
}

// Turns a requested path into an absolute one below root, or throws InvalidArgument. It checks
// twice: first the text alone, then the place its existing part really leads to. The root is
// expected with its links resolved, as export_root returns it.
fs::path fenced(const fs::path& root, std::optional<std::string_view> rel) {
  const std::string wanted = trimmed(rel.value_or(""));
  if (wanted.empty()) throw InvalidArgument("a target path is required");
  // An absolute request is taken as it stands, but must still pass the same checks.
  const std::string target = wanted[0] == '/' ? wanted : root.string() + "/" + wanted;
  const std::vector<std::string> parts = normalise(target);
  const std::vector<std::string> root_parts = normalise(root.string());
  const std::string escape = "path escapes " + std::string(ENV_EXPORT_ROOT);
  // With root "/srv/out", "a/../../etc" normalises to "/srv/etc" and is refused before the file
  // system is touched.
  if (!contains(root_parts, parts)) throw InvalidArgument(escape + " — refused");

  // The target may not exist yet, so the walk goes up to its deepest existing ancestor; only that
  // part can contain links to resolve.
  std::size_t depth = parts.size();
  while (depth > 0 && !entry_exists(join_path(parts, depth))) --depth;
  const fs::path resolved = detail::resolve_links(join_path(parts, depth));
  if (!contains(root_parts, normalise(resolved.string()))) {
    throw InvalidArgument(escape + " (via symlink) — refused");
  }
  // Returns the normalised path with its links unresolved, so the result keeps the names the
  // caller asked for.
  return join_path(parts, parts.size());
}

std::string slugify(std::optional<std::string_view> text) {
  // Lowercasing comes before the pattern, and stripping comes after it, so the dashes it leaves at
  // the ends are removed before the cut to 64. Absent text, or text with nothing left, becomes
  // "untitled".
  const std::string slug = core::cp_prefix(
      core::strip(detail::SLUG_RE().sub(core::lower(text.value_or("")), "-"), "-._"), 64);
  return slug.empty() ? "untitled" : slug;
}

std::string sha256_text(std::string_view text) { return core::sha256_hex(text); }

// Compares the text of the paths only; symbolic links are not followed.
bool within(const fs::path& folder, const fs::path& path) {
  return contains(normalise(folder.string()), normalise(path.string()));
}

namespace detail {

const core::Regex& SLUG_RE() {
  // Compiled once, on the first call, and shared by later calls.
  static const core::Regex re(SLUG_PATTERN);
  return re;
}

// Walks the path one component at a time, splicing in the target of each link. Components that do
// not exist are kept as written, so a path to a new file resolves too.
fs::path resolve_links(const fs::path& path) {
  std::string text = path.string();
  if (text.empty() || text[0] != '/') text = fs::current_path().string() + "/" + text;
  std::deque<std::string> pending;
  for (std::string& part : split_path(text)) pending.push_back(std::move(part));
  std::string resolved;  // "" stands for "/"
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // resolved has had its links replaced already, so cutting its last component gives the real
      // parent; at the root it stays empty.
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat st;
    std::error_code ec;
    const fs::path link =
        links < MAX_LINKS && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
            ? fs::read_symlink(next, ec)
            : fs::path();
    // A plain entry, a missing one, an unreadable link and anything past the link limit are all
    // accepted as named.
    if (link.empty() || ec) {
      resolved = next;
      continue;
    }
    ++links;
    const std::string link_text = link.string();
    // A relative target continues from the folder holding the link, because resolved has not moved
    // on to the link itself.
    if (link_text[0] == '/') resolved.clear();
    const std::vector<std::string> link_parts = split_path(link_text);
    // The target's components go in front of what is left. For "/a/l/x" with l pointing to "../b",
    // pending becomes "..", "b", "x" and the result is "/b/x".
    pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
  }
  return resolved.empty() ? "/" : resolved;
}

}  // namespace detail
}  // namespace tessel::export_
