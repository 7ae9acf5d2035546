// Text files beneath the export root and write plans: every path is walked from a descriptor
// of the root, one component at a time, and no symbolic link is ever followed, so a link
// swapped in after the path guard ran cannot lead a read or a write out of the root.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::atomic<PauseHook> pause_hook{nullptr};

[[noreturn]] void through_link() { throw InvalidArgument(std::string(detail::THROUGH_LINK)); }

// The components of target below root; fails when target is not inside root.
std::vector<std::string> below(const fs::path& root, const fs::path& target) {
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing "/" of root
    if (t == target.end() || *r != *t) {
      throw InvalidArgument("path escapes " + std::string(ENV_EXPORT_ROOT) + " — refused");
    }
  }
  std::vector<std::string> parts;
  for (; t != target.end(); ++t) {
    if (!t->empty()) parts.push_back(t->string());
  }
  return parts;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder reached from root through parts (relative components), opened without following
// links. Missing folders are made when `create` is set; otherwise a missing one gives an
// invalid descriptor.
detail::Fd open_folder(const fs::path& root, const std::vector<std::string>& parts, bool create) {
  detail::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail("cannot open the export root", root, errno);
  fs::path walked = root;
  for (const std::string& part : parts) {
    walked /= part;
    for (;;) {
      const int next =
          ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        dir = detail::Fd(next);
        break;
      }
      const int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && is_link_at(dir.get(), part)) through_link();
      if (err != ENOENT) fail("cannot open folder", walked, err);
      if (!create) return detail::Fd();
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        fail("cannot create folder", walked, errno);
      }
    }
  }
  return dir;
}

// The folder holding target, opened beneath root as open_folder does, and the target's own
// name.
detail::Fd open_parent(const fs::path& root, const fs::path& target, bool create,
                       std::string& leaf) {
  std::vector<std::string> parts = below(root, target);
  if (parts.empty()) fail("the export root is a folder, not a file", target, EISDIR);
  leaf = std::move(parts.back());
  parts.pop_back();
  return open_folder(root, parts, create);
}

std::string read_all(int fd, const fs::path& path) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read file", path, errno);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write file", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A new, empty file in dir that no other call can have chosen; mode 0666 less umask. The name
// (detail::TEMPORARY_PREFIX, this process's id, a counter) is short so that it fits in any
// folder, and says whose it is.
int open_temporary(int dir, const fs::path& folder, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    name = std::string(detail::TEMPORARY_PREFIX) + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail("cannot create file", folder / name, errno);
  }
}

// Writes content to a new temporary file in temp_dir (the folder temp_folder), flushed, with
// the given mode unless it is negative, and renames it over leaf in dir. The temporary file is
// removed when anything fails. Answers true, or false when the two folders lie on different
// file systems and nothing was renamed.
bool replace_through(int temp_dir, const fs::path& temp_folder, int dir, const std::string& leaf,
                     const fs::path& target, std::string_view content, int mode) {
  std::string temp;
  detail::Fd fd(open_temporary(temp_dir, temp_folder, temp));
  try {
    write_all(fd.get(), content, temp_folder / temp);
    if (mode >= 0) (void)::fchmod(fd.get(), static_cast<mode_t>(mode));
    if (::fsync(fd.get()) != 0) fail("cannot flush file", temp_folder / temp, errno);
    if (const int err = fd.close(); err != 0) fail("cannot write file", temp_folder / temp, err);
    pause_at("rename");
    // renameat replaces whatever entry has the name and never follows it.
    if (::renameat(temp_dir, temp.c_str(), dir, leaf.c_str()) != 0) {
      const int err = errno;
      if (err != EXDEV) fail("cannot replace file", target, err);
      ::unlinkat(temp_dir, temp.c_str(), 0);
      return false;
    }
  } catch (...) {
    ::unlinkat(temp_dir, temp.c_str(), 0);
    throw;
  }
  return true;
}

// The process id in a temporary file's name; none for any other name.
std::optional<pid_t> temporary_pid(std::string_view name) {
  if (!core::starts_with(name, detail::TEMPORARY_PREFIX)) return std::nullopt;
  name.remove_prefix(detail::TEMPORARY_PREFIX.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dash && (name[i] < '0' || name[i] > '9')) return std::nullopt;
  }
  long long pid = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    pid = pid * 10 + (name[i] - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  }
  return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

// True when no process of that id runs (one of another user still counts as running).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A regular file's bytes and mode, read beneath root; none when nothing exists there.
struct Read {
  std::string bytes;
  mode_t mode = 0;
};

std::optional<Read> read_file(const fs::path& root, const fs::path& target) {
  std::string leaf;
  const detail::Fd dir = open_parent(root, target, false, leaf);
  if (dir.get() < 0) return std::nullopt;
  // O_NONBLOCK: a FIFO planted in the repository must not hang the read.
  detail::Fd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP && is_link_at(dir.get(), leaf)) through_link();
    fail("cannot open file", target, err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail("cannot read file", target, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot read file", target, EISDIR);
  if (!S_ISREG(st.st_mode)) fail("not a regular file", target, EINVAL);
  Read read{.bytes = read_all(fd.get(), target), .mode = st.st_mode};
  if (!core::valid_utf8(read.bytes)) {
    throw ValueError(core::quote(target.string()) + " is not valid UTF-8 text");
  }
  return read;
}

}  // namespace

namespace detail {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}
}  // namespace detail

void set_pause_hook(PauseHook hook) { pause_hook.store(hook); }

void pause_at(std::string_view moment) {
  if (const PauseHook hook = pause_hook.load()) hook(moment);
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<std::string> read_beneath(const fs::path& root, const fs::path& target,
                                        bool newlines) {
  std::optional<Read> read = read_file(root, target);
  if (!read) return std::nullopt;
  return newlines ? universal_newlines(read->bytes) : std::move(read->bytes);
}

namespace detail {

void write_beneath(const fs::path& root, const fs::path& target, std::string_view content,
                   bool replace_link) {
  std::string leaf;
  const Fd dir = open_parent(root, target, true, leaf);
  const fs::path folder = target.parent_path();
  struct stat st;
  bool replacing = ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && S_ISLNK(st.st_mode)) {
    if (!replace_link) through_link();
    replacing = false;  // the link goes; the new file gets the default mode
  }
  if (replacing && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
    throw InvalidArgument(std::string(EXECUTABLE));
  }
  const int mode = replacing ? static_cast<int>(st.st_mode & 0666) : -1;

  // The temporary file is made in the root folder, where the next export looks for one that a
  // killed write left behind; a folder on a file system of its own gets it beside the target.
  const Fd top = open_folder(root, {}, false);
  if (!replace_through(top.get(), root, dir.get(), leaf, target, content, mode)) {
    replace_through(dir.get(), folder, dir.get(), leaf, target, content, mode);
  }
  // Make the rename itself durable; a folder that cannot be synced loses nothing written.
  (void)::fsync(dir.get());
}

}  // namespace detail

std::vector<Leftover> find_leftovers(const fs::path& root,
                                     const std::vector<std::string>& folders) {
  std::set<std::string> looked;  // each folder once, as its components joined by "/"
  std::vector<Leftover> found;
  std::vector<std::string> all = {""};
  all.insert(all.end(), folders.begin(), folders.end());
  for (const std::string& folder : all) {
    try {
      const std::vector<std::string> parts = below(root, root / folder);
      if (std::find_if(parts.begin(), parts.end(),
                       [](const std::string& p) { return p == "." || p == ".."; }) != parts.end()) {
        continue;
      }
      const std::string rel = core::join(parts, "/");
      if (!looked.insert(rel).second) continue;
      detail::Fd dir = open_folder(root, parts, false);
      DIR* listing = dir.get() < 0 ? nullptr : ::fdopendir(dir.get());
      if (listing == nullptr) continue;
      (void)dir.release();  // the listing owns it now
      struct stat st;
      while (const dirent* entry = ::readdir(listing)) {
        const std::optional<pid_t> pid = temporary_pid(entry->d_name);
        if (pid && ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
          found.push_back({.path = rel.empty() ? entry->d_name : rel + "/" + entry->d_name,
                           .pid = *pid,
                           .orphaned = process_gone(*pid)});
        }
      }
      ::closedir(listing);
    } catch (const Error&) {
      // A folder that leaves the root or runs through a link holds none of ours.
    } catch (const fs::filesystem_error&) {
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
  return found;
}

void remove_orphans(const fs::path& root, const std::vector<Leftover>& found) {
  for (const Leftover& leftover : found) {
    if (!leftover.orphaned) continue;
    try {
      std::string leaf;
      const detail::Fd dir = open_parent(root, root / leftover.path, false, leaf);
      // Only a regular file of that name goes: unlinkat never follows a link.
      struct stat st;
      if (dir.get() >= 0 && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        ::unlinkat(dir.get(), leaf.c_str(), 0);
      }
    } catch (const Error&) {
    } catch (const fs::filesystem_error&) {
    }
  }
}

WritePlan plan_write(const fs::path& root, std::string_view relpath, std::string_view content) {
  WritePlan plan{.status = WriteStatus::create,
                 .path = std::string(relpath),
                 .target = fenced(root, relpath),
                 .root = root};
  const std::optional<Read> read = read_file(root, plan.target);
  if (!read) return plan;
  if (read->mode & 0111) throw InvalidArgument(std::string(detail::EXECUTABLE));
  const std::string text = universal_newlines(read->bytes);
  if (!is_managed(text)) {
    plan.status = WriteStatus::refused_unmanaged;
    plan.reason = plan.path +
                  " exists but was not written by tessel-mcp (no frontmatter marker) — refusing to "
                  "overwrite a human file. Move it, or export to a different path.";
  } else {
    plan.status = text == content ? WriteStatus::unchanged : WriteStatus::update;
  }
  return plan;
}

void apply_write(const WritePlan& plan, std::string_view content) {
  detail::write_beneath(plan.root, plan.target, content);
}

}  // namespace tessel::export_
