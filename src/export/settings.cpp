// Settings from the environment, the path guard, slugs and content hashes.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Unset, empty and blank values come back as "", and so does a setting read when env holds no
// function.
std::string read_setting(const Env& env, std::string_view name) {
  const std::optional<std::string> value = env ? env(name) : std::nullopt;
  return core::strip(value.value_or(""));
}

// The non-empty components of a "/"-separated path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // With <= a path ending in a slash gets one last round that adds nothing: "a//b/" gives "a" and
  // "b".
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
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return out;
}

std::string join_path(const std::vector<std::string>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

// True when the path is the root or lies below it, compared component by component.
bool contains(const std::vector<std::string>& root, const std::vector<std::string>& path) {
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // path. Comparing components keeps "/a/bc" out of "/a/b".
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// lstat looks at the entry itself, so a link whose target is missing still exists here and fenced
// goes on to resolve it.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> home_from_passwd(const char* user) {
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = user ? ::getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small; it doubles from 16 KiB up to 1 MiB, and after that the
    // lookup counts as failed.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buffer, so the text is copied before the buffer goes.
    return std::string(found->pw_dir);
  }
}

// "~" or "~user" at the start of the value replaced by the home directory.
std::string expand_user(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  const std::size_t slash = value.find('/');
  // For "~ann/x" the slash is at 4 and the name is the 3 characters after "~".
  const std::string user =
      value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    const char* env_home = std::getenv("HOME");
    home = env_home && *env_home ? std::optional<std::string>(env_home) : home_from_passwd(nullptr);
  } else {
    home = home_from_passwd(user.c_str());
  }
  if (!home) {
    throw LookupError("cannot find the home directory of " +
                      (user.empty() ? std::string("the current user") : core::quote(user)));
  }
  // Trailing slashes go so that a home of "/" turns "~/x" into "/x" and not "//x"; "~" alone then
  // leaves "", which is returned as "/".
  std::string out = *home;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += slash == std::string::npos ? "" : value.substr(slash);
  return out.empty() ? "/" : out;
}

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// The result has its links resolved, and fenced relies on that when it compares paths with the
// root.
std::optional<fs::path> export_root(const Env& env) {
  const std::string value = read_setting(env, ENV_EXPORT_ROOT);
  if (value.empty()) return std::nullopt;
  return detail::resolve_links(expand_user(value));
}

bool git_enabled(const Env& env) {
  const std::string value = core::lower(read_setting(env, ENV_EXPORT_GIT));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string export_dir(const Env& env) {
  const std::string dir = core::strip(read_setting(env, ENV_EXPORT_DIR), "/");
  return dir.empty() ? std::string(DEFAULT_EXPORT_DIR) : dir;
}

// Checks a target twice: first by its text, then with links followed. With root "/r", "a/../b"
// gives "/r/b" and "../x" is refused. root must already have its links resolved, as export_root
// returns it, or the second check would refuse targets that lie inside.
fs::path fenced(const fs::path& root, std::optional<std::string_view> rel) {
  const std::string wanted = core::strip(rel.value_or(""));
  if (wanted.empty()) throw InvalidArgument("a target path is required");
  const std::string target = wanted[0] == '/' ? wanted : root.string() + "/" + wanted;
  const std::vector<std::string> parts = normalise(target);
  const std::vector<std::string> root_parts = normalise(root.string());
  const std::string escape = "path escapes " + std::string(ENV_EXPORT_ROOT);
  if (!contains(root_parts, parts)) throw InvalidArgument(escape + " — refused");

  // The target may not exist yet, so links are resolved on its deepest existing ancestor.
  std::size_t depth = parts.size();
  while (depth > 0 && !entry_exists(join_path(parts, depth))) --depth;
  const fs::path resolved = detail::resolve_links(join_path(parts, depth));
  if (!contains(root_parts, normalise(resolved.string()))) {
    throw InvalidArgument(escape + " (via symlink) — refused");
  }
  // The path goes back normalised but with its links in place; the resolved form serves the check
  // alone.
  return join_path(parts, parts.size());
}

std::string slugify(std::optional<std::string_view> text) {
  const std::string slug = core::cp_prefix(
      core::strip(detail::SLUG_RE().sub(core::lower(text.value_or("")), "-"), "-._"), 64);
  return slug.empty() ? "untitled" : slug;
}

std::string sha256_text(std::string_view text) { return core::sha256_hex(text); }

bool within(const fs::path& folder, const fs::path& path) {
  return contains(normalise(folder.string()), normalise(path.string()));
}

namespace detail {

const core::Regex& SLUG_RE() {
  static const core::Regex re(SLUG_PATTERN);
  return re;
}

// Works through a queue of components, building the answer from the root. With "/a/l" a link to
// "../b", "/a/l/x" queues "..", "b", "x" after "/a" and ends as "/b/x". Components that do not
// exist are kept as written, so the path need not exist.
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
    if (link.empty() || ec) {
      resolved = next;
      continue;
    }
    ++links;
    const std::string link_text = link.string();
    // An absolute target starts again from the root; a relative one goes on from the folder that
    // holds the link.
    if (link_text[0] == '/') resolved.clear();
    const std::vector<std::string> link_parts = split_path(link_text);
    // The target goes in front of what is left, so its own links and ".." are handled before the
    // rest of the path.
    pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
  }
  return resolved.empty() ? "/" : resolved;
}

}  // namespace detail
}  // namespace tessel::export_
