// Repository export: writes agent docs and pages as managed Markdown files under an export
// root, keeps marked sections inside human files and the export manifest, and commits the
// written files with git. Stateless: every function works on its arguments and the file
// system at the moment of the call. Refusals are InvalidArgument errors; git outcomes are
// status texts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace tessel::core {
class Regex;
}

namespace tessel::export_ {

namespace fs = std::filesystem;

inline constexpr std::string_view ENV_EXPORT_ROOT = "TESSEL_EXPORT_ROOT";
inline constexpr std::string_view ENV_EXPORT_GIT = "TESSEL_EXPORT_GIT";
inline constexpr std::string_view ENV_EXPORT_DIR = "TESSEL_EXPORT_DIR";
inline constexpr std::string_view DEFAULT_EXPORT_DIR = "docs/agent";
inline constexpr std::string_view MANIFEST_NAME = ".tessel-export.json";
inline constexpr std::string_view FRONTMATTER_KEY = "tessel_export";
inline constexpr std::string_view FRONTMATTER_VERSION = "v1";

// The environment mapping the settings are read from: the value of a variable, or none
// when it is not set (which reads as the empty text).
using Env = std::function<std::optional<std::string>(std::string_view)>;

// The process environment, looked up at the moment each variable is read.
Env process_env();

// ---- Settings and the path guard -------------------------------------------------------------

// The export root from TESSEL_EXPORT_ROOT (trimmed): none when unset or blank. A leading "~"
// or "~user" is expanded (the process's HOME, not env), the path made absolute against the
// working directory and resolved through "." / ".." and every symbolic link as far as it
// exists. The root need not exist. Fails with LookupError when a home directory cannot be
// found, with std::filesystem::filesystem_error when the working directory cannot be read.
std::optional<fs::path> export_root(const Env& env = process_env());

// True when TESSEL_EXPORT_GIT, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool git_enabled(const Env& env = process_env());

// TESSEL_EXPORT_DIR, trimmed, without leading and trailing "/"; DEFAULT_EXPORT_DIR when that
// leaves nothing. " /shared/docs/ " gives "shared/docs".
std::string export_dir(const Env& env = process_env());

// The path guard. rel (trimmed; none counts as empty) is joined to root unless absolute, and
// normalised lexically. Returns that path, symbolic links left as written, when it is root
// or lies inside it, and when the nearest existing ancestor, resolved through every
// symbolic link, does too. Fails with InvalidArgument "a target path is required",
// "path escapes TESSEL_EXPORT_ROOT — refused" or
// "path escapes TESSEL_EXPORT_ROOT (via symlink) — refused". Never writes.
// fenced("/srv/repo", "docs/./a/../x.md") == "/srv/repo/docs/x.md".
fs::path fenced(const fs::path& root, std::optional<std::string_view> rel);

// A slug of 1 to 64 characters of a-z 0-9 . _ -: lower-cased (full mapping), every run of
// other characters made one "-", "-", "." and "_" stripped at both ends, cut to 64 code
// points; "untitled" when nothing is left. slugify("Release Checklist!") == "release-checklist".
std::string slugify(std::optional<std::string_view> text);

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits.
std::string sha256_text(std::string_view text);

// True when path is folder or lies inside it, both normalised lexically and compared component
// by component: within("/srv/repo", "/srv/repo/a/../b") is true, within("/srv/repo",
// "/srv/repo2") false.
bool within(const fs::path& folder, const fs::path& path);

// The line-end rule of every text the export writes, hashes and reads back: each CR LF pair and
// each lone CR becomes one LF. universal_newlines("a\r\nb\rc") == "a\nb\nc".
std::string universal_newlines(std::string_view s);

// A text as a message of one line shows it: as it is when it is UTF-8 without control
// characters, otherwise quoted as core::quote quotes it, each byte that starts no UTF-8
// character written \xNN. A path from the environment shows the bytes it holds:
// shown("/srv/caf\xe9") == "'/srv/caf\\xe9'", shown("a\nb") == "'a\\nb'".
std::string shown(std::string_view text);

// ---- Front matter and managed files ----------------------------------------------------------

// The front-matter block: "---", "tessel_export: v1", one "key: value" line for each of kind,
// name, title, page_id, canvas, v, updated_at, when_to_use, pinned that meta holds with a
// value other than null, "", false or a number equal to zero, then "---"; no final line feed.
// Texts are written verbatim, integers in decimal, true as "True", anything else in its
// literal form; every line break in a value becomes a blank, so that no value can close the
// block or add a line to it. {"kind": "skill", "v": 2} gives "---\ntessel_export: v1\nkind:
// skill\nv: 2\n---".
std::string render_frontmatter(const Json& meta);

// What parse_frontmatter found: for a managed file of the current version the front-matter
// map (key to text, in the order of each key's first line) and the body; otherwise no map
// and the input unchanged (none for none).
struct ParsedFile {
  std::optional<Json> meta;
  std::optional<std::string> text;
  bool operator==(const ParsedFile&) const = default;
};

// Splits a managed file into its front matter and body (leading line feeds removed). A text
// that does not open with "---\n", has no closing "\n---\n" or lacks "tessel_export: v1"
// gives {none, text}. Never fails.
ParsedFile parse_frontmatter(std::optional<std::string_view> text);

// render_frontmatter(meta), "\n\n", the body without its trailing line feeds, "\n".
std::string render_managed_file(const Json& meta, std::string_view body);

// True exactly when parse_frontmatter(text) yields a map.
bool is_managed(std::optional<std::string_view> text);

// ---- Marked sections -------------------------------------------------------------------------

// The text with the section `name` written or rewritten: the block is the begin marker,
// "\n", the body without trailing whitespace, "\n", the end marker. With no existing text the
// block and "\n"; an existing section is replaced in place; otherwise the block is appended
// after an empty line, followed by "\n". Fails with InvalidArgument
// "section name 'a-->b' would break its markers — refused" for a name holding "--", a line
// break or another control character,
// "file has duplicate section markers for 'intro' — fix the file first" or
// "begin marker for 'intro' has no matching end marker — fix the file first".
// section_replace(std::nullopt, "intro", "Hello\n\n") ==
//   "<!-- tessel:begin name=intro -->\nHello\n<!-- tessel:end name=intro -->\n".
std::string section_replace(std::optional<std::string_view> existing, std::string_view name,
                            std::string_view body);

// The text between the first begin marker of `name` and the next end marker, without leading
// and trailing line feeds; none when either marker is missing.
std::optional<std::string> section_extract(std::string_view text, std::string_view name);

// ---- Manifest and write plans ----------------------------------------------------------------

// The manifest at root/MANIFEST_NAME. A missing, unreadable, non-UTF-8 or non-JSON file gives
// the fresh manifest {"tessel_export_manifest": "v1", "files": {}}; a document without
// "files" gains an empty one. Fails with TypeError when the document is not an object.
Json manifest_load(const fs::path& root);

// Writes the manifest (two-space indent, sorted keys, final line feed) to root/MANIFEST_NAME,
// replacing it atomically (a symbolic link in its place is replaced, never written through).
// Returns MANIFEST_NAME. File-system errors pass to the caller.
std::string manifest_save(const fs::path& root, const Json& manifest);

// The entry manifest_note records. Every field but section is required (leaving one out of
// a designated initialiser draws -Wmissing-field-initializers).
struct NoteOptions {
  std::string mode;
  std::string page_id;
  std::string canvas;
  std::string kind;
  std::string content_hash;
  std::optional<std::string> updated_at;              // none or "" is stored as ""
  std::optional<std::string> section = std::nullopt;  // stored only when non-empty
};

// Sets manifest["files"][relpath] to a new entry (mode, page_id, canvas, kind, updated_at,
// sha256 and, when given, section), replacing an earlier entry whole. Fails with LookupError
// when the manifest has no "files", with TypeError when it or "files" is not an object.
void manifest_note(Json& manifest, std::string_view relpath, const NoteOptions& note);

// What writing a text to a path would do.
enum class WriteStatus { create, refused_unmanaged, unchanged, update };

// What writing content to relpath would do.
struct WritePlan {
  WriteStatus status;
  std::string path;  // relpath as the caller gave it
  fs::path target;   // what fenced() returned for it
  fs::path root;     // the export root the target is written beneath
  std::optional<std::string> reason = std::nullopt;  // only with refused_unmanaged
  bool operator==(const WritePlan&) const = default;
};

// Plans a write of content to fenced(root, relpath): create when nothing exists there,
// refused_unmanaged when the file read (CR LF and CR as LF) is not managed, unchanged when it
// equals content, else update. The target is read beneath root without following
// any symbolic link. Never writes. Fails with fenced()'s InvalidArgument, with
// InvalidArgument "path runs through a symbolic link — refused" or "path names a file with an
// execute bit — refused", or with the error of reading the target (a folder, no permission,
// invalid UTF-8).
WritePlan plan_write(const fs::path& root, std::string_view relpath, std::string_view content);

// Writes content to plan.target beneath plan.root, creating missing parent folders, following
// no symbolic link (a link on the way or at the target is refused as plan_write refuses it);
// the file is replaced atomically and no temporary file survives a failure. The status is not
// consulted. File-system errors pass to the caller.
void apply_write(const WritePlan& plan, std::string_view content);

// ---- Temporary files of writes that did not finish ----------------------------------------

// A temporary file that a write stopped midway (its process killed) can leave: its path
// relative to the root, the process id its name holds, and whether that process is gone.
struct Leftover {
  std::string path;
  pid_t pid = 0;
  bool orphaned = false;
  bool operator==(const Leftover&) const = default;
};

// The regular files named as the temporary files of writes (".tessel-tmp-<pid>-<n>") directly
// in root and in each of folders (relative to root; one that is missing, leaves the root or
// runs through a symbolic link is skipped), sorted by path. Never fails.
std::vector<Leftover> find_leftovers(const fs::path& root, const std::vector<std::string>& folders);

// Removes the orphaned files among found, beneath root and following no link; one that cannot
// be removed stays. Never fails.
void remove_orphans(const fs::path& root, const std::vector<Leftover>& found);

// A test program's seam, to stop the process at a chosen moment of an export: the hook is
// called with "rename" when a temporary file is written in full and not yet renamed over its
// target, and with "commit" when an export's files and manifest are written and git has not
// run. No hook is set in tessel-mcp.
using PauseHook = void (*)(std::string_view moment);
void set_pause_hook(PauseHook hook);

// Calls the pause hook, when one is set, with moment.
void pause_at(std::string_view moment);

// ---- Files beneath the root -----------------------------------------------------------------

// The text of the file at target (a path fenced() answered for root, so inside it), opened
// from a descriptor of root one component at a time without following any symbolic link;
// none when nothing exists there. CR LF and lone CR read as LF unless newlines is false.
// Fails with InvalidArgument "path runs through a symbolic link — refused" when a component
// or the file is a link, std::filesystem::filesystem_error for a folder, a non-regular file or
// a read error, ValueError for bytes that are not UTF-8.
std::optional<std::string> read_beneath(const fs::path& root, const fs::path& target,
                                        bool newlines = true);

// The manifest file as read: its JSON document when it could be read and parsed.
struct ManifestFile {
  enum class State { ok, missing, unreadable };
  State state = State::missing;
  std::optional<Json> doc = std::nullopt;  // with ok: any JSON value
  std::string problem = {};  // with unreadable: why, e.g. "it holds merge-conflict markers"
};

// Reads root/MANIFEST_NAME as read_beneath does. Unreadable problems name no path: a refused
// read's message, the file-system error's description ("Is a directory"), "it is not UTF-8
// text", and for a text that is no JSON "it holds merge-conflict markers" when a line opens
// with "<<<<<<< ", else "it is not valid JSON". Never fails.
ManifestFile read_manifest(const fs::path& root);

// ---- Git -------------------------------------------------------------------------------------

// Commits exactly rel_paths in the git working tree at root and returns {"git": status}, with
// "commit": the short hash (or null) after a commit. Statuses: "nothing to commit",
// "not a git repository — files written, commit skipped", "add failed — files written, not
// committed: <stderr>", "clean — nothing to commit", "commit failed — files written, not
// committed: <output>", "committed", "git unavailable (<kind>) — files written, not
// committed". Never fails for git's sake; undecodable git output raises ValueError.
//
// git runs as "git -C root ..." with every path as a literal pathspec (":(literal)" + path,
// so no path is read as a pattern or a magic signature) and an environment without the
// variables that would move git to another repository, work tree, index, object store or
// configuration, and without any secret of this process. A command that runs past its time is
// sent SIGTERM with its process group, given a grace to remove its lock files, then killed;
// when git's index lock is left all the same, the timeout status goes on "; git left its lock
// file .git/index.lock behind — remove that file once no git command runs in the repository,
// then export again".
Json git_commit(const fs::path& root, const std::vector<std::string>& rel_paths,
                std::string_view message);

// The folder git runs this repository's hooks from (core.hooksPath honoured), as git names it
// and resolved through symbolic links; none when root holds no ".git" or git cannot say.
std::optional<fs::path> git_hooks_folder(const fs::path& root);

namespace detail {

inline constexpr double GIT_TIMEOUT = 15.0;
inline constexpr std::size_t MAX_STDERR = 300;
inline constexpr std::string_view SECTION_BEGIN = "<!-- tessel:begin name={name} -->";
inline constexpr std::string_view SECTION_END = "<!-- tessel:end name={name} -->";
inline constexpr std::string_view SLUG_PATTERN = "[^a-z0-9._-]+";

// SLUG_PATTERN, compiled once.
const core::Regex& SLUG_RE();

// The path with every symbolic link followed and "." / ".." resolved, as far as it exists;
// a dangling link resolves to its target's path, an unreadable component stays as written.
// Relative paths are taken against the working directory.
fs::path resolve_links(const fs::path& path);

// The refusal of a path that runs through a symbolic link at the moment of a read or write.
inline constexpr std::string_view THROUGH_LINK = "path runs through a symbolic link — refused";

// The start of a temporary file's name; the writing process's id and a counter follow.
inline constexpr std::string_view TEMPORARY_PREFIX = ".tessel-tmp-";

// The refusal of a target that has an execute bit: no export writes into a program.
inline constexpr std::string_view EXECUTABLE = "path names a file with an execute bit — refused";

// Writes the bytes whole to target beneath root as read_beneath walks it, making missing
// folders, through a temporary file in the root folder (in the target's folder when that lies
// on another file system) that is flushed and renamed over the target (and removed when
// anything fails). A link at the target fails with THROUGH_LINK,
// or with replace_link is replaced by the file; a file with an execute bit fails with
// EXECUTABLE. A replaced file keeps its read and write bits; no file gets an execute bit.
void write_beneath(const fs::path& root, const fs::path& target, std::string_view content,
                   bool replace_link = false);

// Owns a file descriptor (-1 for none) and closes it when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now; answers 0, or the errno of a failed close.
  int close();

 private:
  int fd_;
};

// One git command's outcome.
struct GitResult {
  int status = 0;  // the exit status; minus the signal number when killed by a signal
  std::string out;
  std::string err;
  bool operator==(const GitResult&) const = default;
};

// git could not be started or ran too long; kind() names the failure: "timeout",
// "not_found", "permission_denied", an errno's std::errc name, or "os_error".
class GitUnavailable : public Error {
 public:
  explicit GitUnavailable(std::string kind);
  const std::string& kind() const noexcept { return kind_; }
  std::string_view type_name() const noexcept override { return "GitUnavailable"; }

 private:
  std::string kind_;
};

// Seconds a git command past its time is given to end after SIGTERM before it is killed.
inline constexpr double STOP_GRACE = 2.0;

// The environment git runs in: the process environment without the variables that move git
// (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_COMMON_DIR,
// GIT_CONFIG_PARAMETERS, the pathspec modes, ...), without TESSEL_* and without any entry that
// holds a registered secret; as "NAME=value" texts, in the order of the environment.
std::vector<std::string> git_environment();

// Runs "git -C root args..." from the search path, without a shell, stdin from /dev/null, in
// its own process group and git_environment(); stdout and stderr captured whole (CR LF and CR
// as LF). Past timeout seconds the group gets SIGTERM, up to grace seconds to end, then
// SIGKILL; it is reaped and GitUnavailable("timeout") raised. Fails with GitUnavailable when
// git cannot be started, ValueError on non-UTF-8 output.
GitResult git(const fs::path& root, const std::vector<std::string>& args,
              double timeout = GIT_TIMEOUT, double grace = STOP_GRACE);

// git_commit with the per-command time limit and the stop grace as parameters.
Json git_commit(const fs::path& root, const std::vector<std::string>& rel_paths,
                std::string_view message, double timeout, double grace);

// git's index lock of the repository at root as git names it (".git/index.lock"), when that
// file exists; none when it does not or git cannot say.
std::optional<std::string> left_lock(const fs::path& root, double timeout, double grace);

}  // namespace detail
}  // namespace tessel::export_
