// Text files beneath the export root and write plans: every path is walked from a descriptor
// of the root, one component at a time, and no symbolic link is ever followed, so a link
// swapped in after the path guard ran cannot lead a read or a write out of the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The folder holding target, opened beneath root without following links, and the
// target's own name. Missing folders are made when `create` is set; otherwise a missing
// one gives an invalid descriptor.
detail::Fd open_parent(const fs::path& root, const fs::path& target, bool create,
                       std::string& leaf) {
  std::vector<std::string> parts = below(root, target);
  if (parts.empty()) fail("the export root is a folder, not a file", target, EISDIR);
  leaf = std::move(parts.back());
  parts.pop_back();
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

// A new, empty file in dir that no other call can have chosen; mode 0666 less umask.
// The name is short so that it fits beside a target of any name.
int open_temporary(int dir, const fs::path& folder, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    name = ".tessel-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail("cannot create file", folder / name, errno);
  }
}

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

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}
}  // namespace detail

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

  std::string temp;
  Fd fd(open_temporary(dir.get(), folder, temp));
  try {
    write_all(fd.get(), content, folder / temp);
    if (replacing) (void)::fchmod(fd.get(), st.st_mode & 0666);
    if (::fsync(fd.get()) != 0) fail("cannot flush file", folder / temp, errno);
    if (const int err = fd.close(); err != 0) fail("cannot write file", folder / temp, err);
    // renameat replaces whatever entry has the name and never follows it.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) {
      fail("cannot replace file", target, errno);
    }
  } catch (...) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
  // Make the rename itself durable; a folder that cannot be synced loses nothing written.
  (void)::fsync(dir.get());
}

}  // namespace detail

WritePlan plan_write(const fs::path& root, std::string_view relpath, std::string_view content) {
  WritePlan plan{.status = "create",
                 .path = std::string(relpath),
                 .target = fenced(root, relpath),
                 .root = root};
  const std::optional<Read> read = read_file(root, plan.target);
  if (!read) return plan;
  if (read->mode & 0111) throw InvalidArgument(std::string(detail::EXECUTABLE));
  const std::string text = universal_newlines(read->bytes);
  if (!is_managed(text)) {
    plan.status = "refused_unmanaged";
    plan.reason = plan.path +
                  " exists but was not written by tessel-mcp (no frontmatter marker) — refusing to "
                  "overwrite a human file. Move it, or export to a different path.";
  } else {
    plan.status = text == content ? "unchanged" : "update";
  }
  return plan;
}

void apply_write(const WritePlan& plan, std::string_view content) {
  detail::write_beneath(plan.root, plan.target, content);
}

}  // namespace tessel::export_
