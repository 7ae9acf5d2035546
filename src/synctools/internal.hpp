// What the sources of the sync tools share: the checks of the export root and of every
// target path, the lock of the root, the strict manifest read, and turning the export
// module's refusals into the agent's sentences.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "export/export.hpp"
#include "synctools/synctools.hpp"

namespace tessel::synctools::detail {

namespace fs = std::filesystem;

// Remedies that follow a refusal of the path guard.
inline constexpr std::string_view PATH_REMEDY =
    "Give a path relative to the export root that stays inside it and runs through no symbolic "
    "link.";
inline constexpr std::string_view DIR_REMEDY =
    "The export folder (TESSEL_EXPORT_DIR) must lie inside the export root, outside .git and "
    "git's hooks folder, and run through no symbolic link — ask the user to correct it.";

// Fails with ToolInputError unless the export root is an existing folder.
void require_root(const SyncSettings& s);

// The lock of one export root, held while it lives: an advisory lock of the root folder
// itself, so that nothing is created for it, nothing shows in the repository and nothing is
// left behind. The lock is per open of the folder, so it also orders the threads of one
// process.
class RootLock {
 public:
  // Waits up to s.lock_wait seconds; ToolInputError "another export or import is running in
  // this export root — nothing was written. Call the tool again once it has finished." when
  // the lock stayed taken. A root that cannot be opened or locked is refused: require_root's
  // refusal when it is gone, else "the export root cannot be locked against other exports and
  // imports (Too many open files) — nothing was written. ..." with the system's words. The wait
  // ends with engine::Cancelled, nothing written, once the calling thread's stop
  // (engine::current_stop) is requested.
  explicit RootLock(const SyncSettings& s);
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_ = -1;
};

// What a target path is checked for.
enum class Use { read, write };

// The checks of one run's target paths. Asks git once, on the first write target, for the
// folder it runs hooks from.
class Fence {
 public:
  explicit Fence(const SyncSettings& s) : s_(s) {}

  // The target of rel (relative to the root, or absolute): export_::fenced, then refused with
  // ToolInputError (the export module's refusal and `remedy`) for a NUL character, a path
  // into a .git folder, the manifest, or a folder; to write, also a path into the hooks
  // folder and a file with an execute bit.
  fs::path target(std::string_view rel, std::string_view remedy, Use use);

  // The manifest key of a target: its path relative to the root ("./a.md" and "a.md" are
  // one entry).
  std::string rel(const fs::path& target) const;

 private:
  const SyncSettings& s_;
  std::optional<std::optional<fs::path>> hooks_;
};

// Runs fn, a call of the export functions on the file at rel: an InvalidArgument becomes the
// agent's ToolInputError with prefix and remedy; a file that cannot be read or written
// (file-system error, text that is not UTF-8) becomes "<rel>: <why> — fix that in the
// repository, then retry.", no absolute path shown.
template <class Fn>
auto refusing(Fn&& fn, std::string_view rel, std::string_view remedy,
              std::string_view prefix = "") {
  try {
    return fn();
  } catch (const InvalidArgument& e) {
    throw ToolInputError(std::string(prefix) + e.what() + ". " + std::string(remedy));
  } catch (const fs::filesystem_error& e) {
    throw ToolInputError(std::string(rel) + ": " + e.code().message() +
                         " — fix that in the repository, then retry.");
  } catch (const ValueError&) {
    throw ToolInputError(std::string(rel) +
                         " is not valid UTF-8 text — fix that in the repository, then retry.");
  }
}

// How to recover a manifest that cannot be read; the sync tools and the export check give it.
inline constexpr std::string_view MANIFEST_REMEDY =
    "resolve the conflict in it or repair it by hand, or remove it to start the manifest "
    "over";

// The part of an exported file's text that its manifest entry hashes and an import reads:
// with a section, that section's inner text (none when it is missing); otherwise the body
// after the front matter (the whole text when it has none), without its trailing line feeds.
std::optional<std::string> exported_content(std::string_view text,
                                            const std::optional<std::string>& section);

// A text member of a manifest entry; "" when it is missing or no text.
std::string entry_text(const Json& entry, std::string_view key);

// A page's updated_at as text; "" when it is missing or null.
std::string page_updated(const Json& page);

// The folders exports write into, relative to the root: the export folder `dir` and the
// folder of each file of the manifest's "files" (the root itself as "").
std::vector<std::string> export_folders(const Json& files, const std::string& dir);

// Removes the temporary files that writes of exports killed midway left in the root and in
// the folders exports write into (export_folders), where the process that made them is gone.
// For a caller that holds the root's lock; never fails.
void remove_leftovers(const SyncSettings& s, const Json& manifest);

// The manifest, read strictly: the fresh manifest when there is no file, else the document
// with "files" (added when missing). A file that cannot be read or is no object of files
// fails with ToolInputError naming the problem and MANIFEST_REMEDY: nothing is written over
// entries that could not be read.
Json load_manifest(const SyncSettings& s);

}  // namespace tessel::synctools::detail
