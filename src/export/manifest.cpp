// Text files, the export manifest and write plans.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/format.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::string read_bytes(const fs::path& path) {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open file", path, errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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

// A new, empty file beside `dest` that no other call can have chosen; mode 0666 less umask.
int open_temporary(const fs::path& dest, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  for (;;) {
    temp = dir / ("." + dest.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail("cannot create file", temp, errno);
  }
}

Json fresh_manifest() {
  return Json{{"tessel_export_manifest", FRONTMATTER_VERSION}, {"files", Json::object()}};
}

}  // namespace

namespace detail {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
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

std::string read_text(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  if (!core::valid_utf8(bytes)) {
    throw ValueError(core::quote(path.string()) + " is not valid UTF-8 text");
  }
  return universal_newlines(bytes);
}

void write_text(const fs::path& path, std::string_view content) {
  struct stat st;
  // A plain write goes through a link at the target; so does the rename, onto the link's target.
  const fs::path dest =
      ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? resolve_links(path) : path;
  const bool replacing = ::stat(dest.c_str(), &st) == 0;

  fs::path temp;
  Fd fd(open_temporary(dest, temp));
  try {
    write_all(fd.get(), content, temp);
    if (replacing) (void)::fchmod(fd.get(), st.st_mode & 07777);
    if (::fsync(fd.get()) != 0) fail("cannot flush file", temp, errno);
    if (const int err = fd.close(); err != 0) fail("cannot write file", temp, err);
    if (::rename(temp.c_str(), dest.c_str()) != 0) fail("cannot replace file", dest, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable; a folder that cannot be synced loses nothing written.
  Fd dir(::open(temp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

}  // namespace detail

Json manifest_load(const fs::path& root) {
  const fs::path path = root / MANIFEST_NAME;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fresh_manifest();
  std::string text;
  try {
    text = detail::read_text(path);
  } catch (const fs::filesystem_error&) {
    return fresh_manifest();
  } catch (const ValueError&) {
    return fresh_manifest();
  }
  std::optional<Json> doc = core::try_parse_json(text);
  if (!doc) return fresh_manifest();
  if (!doc->is_object()) throw TypeError("the manifest is not a JSON object");
  if (!doc->contains("files")) (*doc)["files"] = Json::object();
  return std::move(*doc);
}

std::string manifest_save(const fs::path& root, const Json& manifest) {
  detail::write_text(root / MANIFEST_NAME, core::manifest_text(manifest));
  return std::string(MANIFEST_NAME);
}

void manifest_note(Json& manifest, std::string_view relpath, const NoteOptions& note) {
  if (!manifest.is_object()) throw TypeError("the manifest is not a JSON object");
  const auto files = manifest.find("files");
  if (files == manifest.end()) throw LookupError("the manifest has no key 'files'");
  if (!files->is_object()) throw TypeError("the manifest's 'files' is not a JSON object");
  Json entry = {{"mode", note.mode},
                {"page_id", note.page_id},
                {"canvas", note.canvas},
                {"kind", note.kind},
                {"updated_at", note.updated_at.value_or("")},
                {"sha256", note.content_hash}};
  if (note.section && !note.section->empty()) entry["section"] = *note.section;
  (*files)[std::string(relpath)] = std::move(entry);
}

WritePlan plan_write(const fs::path& root, std::string_view relpath, std::string_view content) {
  WritePlan plan{.status = "create", .path = std::string(relpath), .target = fenced(root, relpath)};
  std::error_code ec;
  if (!fs::exists(plan.target, ec)) return plan;
  const std::string text = detail::read_text(plan.target);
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
  fs::create_directories(plan.target.parent_path());
  detail::write_text(plan.target, content);
}

}  // namespace tessel::export_
