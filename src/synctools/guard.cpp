// The checks of the export root and of every target path, the root's lock and the strict
// manifest read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <system_error>

#include "core/format.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "synctools/internal.hpp"

namespace tessel::synctools::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The reason comes without a full stop: refuse("path is not UTF-8 text", remedy) reads "path is
// not UTF-8 text — refused. " and then the remedy.
[[noreturn]] void refuse(const std::string& why, std::string_view remedy) {
  throw ToolInputError(why + " — refused. " + std::string(remedy));
}

// A root that exists but cannot be opened or locked: two writers could meet without the lock.
[[noreturn]] void unlockable(int err) {
  throw ToolInputError("the export root cannot be locked against other exports and imports (" +
                       std::generic_category().message(err) +
                       ") — nothing was written. Call the tool again; if this keeps happening, "
                       "ask the user to check that tessel-mcp may open the folder "
                       "TESSEL_EXPORT_ROOT names.");
}

}  // namespace

void require_root(const SyncSettings& s) {
  std::error_code ec;
  const fs::file_status st = fs::status(s.root, ec);
  if (!fs::exists(st)) {
    throw ToolInputError(
        "the export root does not exist — nothing was written. Ask the user to create the folder "
        "that TESSEL_EXPORT_ROOT names (or to correct TESSEL_EXPORT_ROOT), then call the tool "
        "again.");
  }
  if (!fs::is_directory(st)) {
    throw ToolInputError(
        "the export root is not a folder — nothing was written. Ask the user to correct "
        "TESSEL_EXPORT_ROOT, then call the tool again.");
  }
}

RootLock::RootLock(const SyncSettings& s)
    : fd_(::open(s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) {
    // Copied at once, because the system calls inside require_root may overwrite errno before
    // unlockable reports it.
    const int err = errno;
    require_root(s);  // gone since the run began
    unlockable(err);
  }
  // A negative wait counts as zero. The lock is still tried once then, as the deadline is looked
  // at only after a failed attempt.
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, s.lock_wait)));
  const std::stop_token stop = engine::current_stop();
  // Local to this call and guarding no data: the condition variable needs a mutex to sleep on.
  // Nothing notifies it, so a pause is meant to end by time or by a stop request.
  core::Mutex waiting;
  core::CondVar stopped;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // LOCK_NB makes a taken lock fail with EWOULDBLOCK instead of blocking in the kernel, where
    // the deadline would go unnoticed.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err == EINTR) continue;
    // Left for a real error, a passed deadline or a stop. A constructor that throws never has its
    // destructor run, so the descriptor must be closed here.
    if (err != EWOULDBLOCK || Clock::now() >= until || stop.stop_requested()) {
      ::close(fd_);
      fd_ = -1;
      if (err != EWOULDBLOCK) unlockable(err);
      // Looked at before the timeout is reported, so a call that was stopped just as its time ran
      // out counts as cancelled.
      if (stop.stop_requested()) {
        throw engine::Cancelled(
            "the call was cancelled while it waited for another export or import in this "
            "export root — nothing was written",
            std::nullopt, false);
      }
      throw ToolInputError(
          "another export or import is running in this export root — nothing was written. Call "
          "the tool again once it has finished.");
    }
    core::MutexLock lock(waiting);
    stopped.wait_until(waiting, Clock::now() + pause, stop);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a short hold is noticed quickly, and a
    // long one costs about twenty tries a second.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the folder lets go of the lock
}

fs::path Fence::target(std::string_view rel, std::string_view remedy, Use use) {
  // The file system ends a path at a NUL, so the file written would not be the one named.
  if (rel.find('\0') != std::string_view::npos) refuse("path holds a NUL character", remedy);
  // Only an export folder from the environment can bring bytes that are not UTF-8; an answer
  // and the manifest could not name the file.
  if (!core::valid_utf8(rel)) refuse("path is not UTF-8 text", remedy);
  const fs::path target =
      refusing([&] { return export_::fenced(s_.root, rel); }, std::string(rel), remedy);
  // Taken relative to the root, so a .git above the root does not count. Whole components are
  // compared: docs/.github/a.md passes, sub/.git/config is refused.
  const fs::path inside = target.lexically_relative(s_.root);
  for (const fs::path& part : inside) {
    if (part == ".git") refuse("path leads into the repository's .git folder", remedy);
  }
  if (inside == export_::MANIFEST_NAME) refuse("path is the export manifest", remedy);
  struct stat st;
  // lstat looks at the entry itself, not at what a link points to. A target not there yet leaves
  // exists false, which skips the checks of its mode.
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    throw ToolInputError(
        "path names a folder, not a file — refused. Give the path of a file inside the export "
        "root, such as 'docs/runbook.md'.");
  }
  // A read needs neither of the checks below, so git is not asked for its hooks folder on an
  // import.
  if (use == Use::read) return target;
  // No read or write follows a link, so the path as written is where the file lies.
  if (!hooks_) hooks_ = export_::git_hooks_folder(s_.root);
  // The outer optional is empty until git has been asked; an empty inner one means there is no
  // folder to compare with, and is remembered too.
  if (*hooks_ && export_::within(**hooks_, target)) {
    refuse("path leads into the folder git runs hooks from", remedy);
  }
  // One bit of owner, group or others is enough: mode 0644 passes, 0744 is refused.
  if (exists && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
    refuse("path names a file with an execute bit", remedy);
  }
  return target;
}

std::string Fence::rel(const fs::path& target) const {
  return target.lexically_relative(s_.root).string();
}

std::vector<std::string> export_folders(const Json& files, const std::string& dir) {
  // The export folder is listed even when files is no object. Folders may repeat: docs/a.md and
  // docs/b.md add "docs" twice, and a.md adds "".
  std::vector<std::string> folders = {dir};
  if (files.is_object()) {
    for (const auto& [rel, entry] : files.items()) {
      folders.push_back(fs::path(rel).parent_path().string());
    }
  }
  return folders;
}

void remove_leftovers(const SyncSettings& s, const Json& manifest) {
  const auto files = manifest.find("files");
  export_::remove_orphans(
      s.root, export_::find_leftovers(
                  s.root, export_folders(files == manifest.end() ? Json() : *files, s.dir)));
}

Json load_manifest(const SyncSettings& s) {
  const std::string name(export_::MANIFEST_NAME);
  const std::string recover =
      " — nothing was written; " + std::string(MANIFEST_REMEDY) + ", then call the tool again.";
  export_::ManifestFile file = export_::read_manifest(s.root);
  switch (file.state) {
    case export_::ManifestFile::State::missing:
      return export_::manifest_load(s.root);
    case export_::ManifestFile::State::unreadable:
      throw ToolInputError(name + " cannot be read (" + file.problem + ")" + recover);
    case export_::ManifestFile::State::ok:
      break;
  }
  Json& doc = *file.doc;
  // Filled in before the check, so {} is accepted, while a "files" that is null or a list is
  // refused.
  if (doc.is_object() && !doc.contains("files")) doc["files"] = Json::object();
  if (!doc.is_object() || !doc["files"].is_object()) {
    throw ToolInputError(name + " is malformed (it needs an object of files)" + recover);
  }
  return std::move(doc);
}

}  // namespace tessel::synctools::detail
