// The export root, the path guard, the manifest and write plans over a temporary tree.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "export/export.hpp"
#include "support/temp_dir.hpp"

namespace tessel::export_ {
namespace {

// A temporary folder holding the export root "repo".
class ExportTree : public ::testing::Test {
 protected:
  // Only the root is created here. Folders beside it, such as "outside", are made by the tests
  // that need them. googletest builds a new fixture for each test, so no files carry over.
  void SetUp() override { fs::create_directory(root_); }

  // Tests call this for files whose folders do not exist yet, for example "outside/victim.md", and
  // rely on the folders being there afterwards.
  static void put(const fs::path& path, std::string_view bytes) {
    testing::TempDir::put(path, bytes);
  }
  // Reads in binary mode so that CR LF and stray bytes are compared as they lie on disk. A missing
  // file gives an empty string just like an empty one, so tests that care about the difference
  // check existence too.
  static std::string bytes(const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
  }

  // Must stay the first of these members: they are initialised in the order of declaration, and
  // the two paths below are derived from it.
  testing::TempDir dir_{"tessel-export"};
  const fs::path tmp_ = dir_.path();
  const fs::path root_ = tmp_ / "repo";
};

// Every entry directly in `dir`, by name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator has no defined order, so the names are sorted to make them comparable
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a stand-alone lookup function in place of the process environment. The lambda owns its
// copy of the value, so it can outlive the argument.
Env env_root(std::string value) {
  return [value = std::move(value)](std::string_view name) -> std::optional<std::string> {
    if (name == ENV_EXPORT_ROOT) return value;
    // A decoy: if the tilde were expanded from this lookup and not from the process environment,
    // the result would lie under this folder and the comparison would fail.
    if (name == "HOME") return "/not/this/home";
    return std::nullopt;
  };
}

// Sets (or unsets) a process environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv below. No stored value means that the variable was not set before.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Tells "was empty" from "was not set": an unset variable is removed again instead of being left
  // as an empty one. It also runs when a failed ASSERT leaves the test early.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ExportTree, ExportRoot) {
  fs::create_directory(tmp_ / "home");
  fs::create_directory_symlink(root_, tmp_ / "link");
  const ScopedEnv home("HOME", (tmp_ / "home").c_str());
  const fs::path cwd = fs::current_path();
  // The relative row is resolved against the working directory, so the test moves into the
  // temporary folder and goes back at the end, before the fixture removes that folder.
  fs::current_path(tmp_);
  struct Case {
    std::string_view name;
    std::string value;
    fs::path want;
  };
  // Blanks around the value are trimmed before the tilde is looked at, so " ~/notes-repo " becomes
  // home/notes-repo. "repo/./docs/.." folds back to the root although docs does not exist. A tilde
  // anywhere but at the front is an ordinary character, and a byte that is not UTF-8 passes
  // through untouched.
  const Case cases[] = {
      {"tilde is the process HOME, not env's", " ~/notes-repo ", tmp_ / "home/notes-repo"},
      {"relative against the working directory", "repo/./docs/..", root_},
      {"a link is resolved", (tmp_ / "link/docs").string(), root_ / "docs"},
      {"a missing root is answered as written", (tmp_ / "gone/../missing/x").string(),
       tmp_ / "missing/x"},
      {"tilde inside the path is ordinary", (tmp_ / "a~/~").string(), tmp_ / "a~/~"},
      {"bytes that are not UTF-8 are kept", " " + (tmp_ / "caf\xe9").string() + "\n",
       tmp_ / "caf\xe9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(export_root(env_root(c.value)), c.want);
  }
  fs::current_path(cwd);
}

TEST_F(ExportTree, ExportRootTildeUser) {
  // Uses the account running the test, since that is one name sure to be worth looking up; without
  // an entry in the user database the test cannot go on.
  const struct passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // The home folder may itself run through links and "x" need not exist, so the expected path is
  // made with weakly_canonical, which resolves the existing part and keeps the rest.
  EXPECT_EQ(export_root(env_root("~" + std::string(me->pw_name) + "/x")),
            fs::weakly_canonical(fs::path(me->pw_dir) / "x"));
  try {
    export_root(env_root("~no-such-user-tessel/x"));
    ADD_FAILURE() << "no error";
  } catch (const LookupError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot find the home directory of 'no-such-user-tessel'");
  }
}

// Expects fn to fail with the exception type E and exactly this message.
template <typename E, typename Fn>
void expect_error(Fn fn, std::string_view message) {
  // An exception of another type is not caught here; it leaves the test body and googletest
  // reports it as a failure. A call that returns normally reaches ADD_FAILURE. Types derived from
  // E are accepted too.
  try {
    fn();
    ADD_FAILURE() << "no error";
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

inline constexpr std::string_view REQUIRED = "a target path is required";
// The guard has two stages with a message each. This one belongs to the check on the path's text
// alone; the next constant belongs to the check after links are resolved. The rows below use the
// message to show which stage refused.
inline constexpr std::string_view ESCAPES = "path escapes TESSEL_EXPORT_ROOT — refused";
inline constexpr std::string_view VIA_LINK =
    "path escapes TESSEL_EXPORT_ROOT (via symlink) — refused";

TEST_F(ExportTree, FencedAcceptsPathsInsideTheRoot) {
  fs::create_directories(root_ / "docs");
  fs::create_directory_symlink(root_ / "docs", root_ / "inner");
  // A link to itself can never be resolved. The guard must neither hang nor throw on it, and the
  // path comes back as written.
  fs::create_symlink(root_ / "loop", root_ / "loop");
  fs::create_directory(tmp_ / "outside");
  // Leads out of the root on purpose. "out/../docs/x.md" is still accepted, because the dot-dot
  // removes "out" from the text before any link is looked at, leaving docs/x.md.
  fs::create_directory_symlink(tmp_ / "outside", root_ / "out");
  struct Case {
    std::string_view name;
    std::optional<std::string> rel;
    fs::path want;
  };
  // The result is always the root plus the folded path, never the resolved one: "inner/x.md" stays
  // under inner although the link points to docs. An absolute path is accepted when it lies inside
  // the root.
  const Case cases[] = {
      {"file in missing folders", "docs/agent/x.md", root_ / "docs/agent/x.md"},
      {"blanks trimmed", " docs/agent/x.md\t", root_ / "docs/agent/x.md"},
      {"dot is the root", ".", root_},
      {"a/.. is the root", "a/..", root_},
      {"runs of slashes, dots and a trailing slash", "docs//./a/../b/", root_ / "docs/b"},
      {"absolute inside the root", root_.string() + "/docs/../docs/x.md", root_ / "docs/x.md"},
      {"tilde is ordinary", "~/x", root_ / "~/x"},
      {"link inside the root stays as written", "inner/x.md", root_ / "inner/x.md"},
      {"dot-dot is lexical, before links", "out/../docs/x.md", root_ / "docs/x.md"},
      {"a link loop resolves no further", "loop/x", root_ / "loop/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fenced(root_, c.rel), c.want);
  }
}

TEST_F(ExportTree, FencedRefuses) {
  fs::create_directory(tmp_ / "outside");
  // Its name begins with the root's name, so a plain text comparison would take "repo2/a.md" for a
  // path inside "repo". The comparison has to go by whole path parts.
  fs::create_directory(tmp_ / "repo2");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "out");
  // The target does not exist, so the check cannot rely on the linked file being there; a later
  // write through the link could otherwise create it outside.
  fs::create_symlink(tmp_ / "missing", root_ / "dangling");
  fs::create_directories(root_ / "docs");
  fs::create_symlink(tmp_ / "outside" / "file.md", root_ / "docs" / "file.md");
  struct Case {
    std::string_view name;
    fs::path root;
    std::optional<std::string> rel;
    std::string_view message;
  };
  const fs::path missing_root = tmp_ / "not-there";
  // "a/../../x" folds to "../x" and is refused by its text. The rows with a missing root show the
  // order of the stages: "../x" fails on its text first, while "x.md" and even "." get past that
  // and are refused by the second stage.
  const Case cases[] = {
      {"none", root_, std::nullopt, REQUIRED},
      {"empty", root_, "", REQUIRED},
      {"blanks", root_, " \t ", REQUIRED},
      {"up and out", root_, "../x", ESCAPES},
      {"out through a folder", root_, "a/../../x", ESCAPES},
      {"absolute outside", root_, "/etc/passwd", ESCAPES},
      {"sibling with the root as text prefix", root_, (tmp_ / "repo2/a.md").string(), ESCAPES},
      {"sibling prefix, nothing on disk", "/srv/repo", "/srv/repo2/a.md", ESCAPES},
      {"link to a folder outside", root_, "out/x.md", VIA_LINK},
      {"the link itself", root_, "out", VIA_LINK},
      {"missing folders below the link", root_, "out/sub/deeper/x.md", VIA_LINK},
      {"dangling link to outside", root_, "dangling/x.md", VIA_LINK},
      {"the dangling link itself", root_, "dangling", VIA_LINK},
      {"file link to outside", root_, "docs/file.md", VIA_LINK},
      {"a root that does not exist", missing_root, "x.md", VIA_LINK},
      {"a root that does not exist, the root itself", missing_root, ".", VIA_LINK},
      {"a root that does not exist, up and out", missing_root, "../x", ESCAPES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error<InvalidArgument>([&] { fenced(c.root, c.rel); }, c.message);
  }
}

// The saved form: keys sorted, two blanks of indentation and a final newline. In memory the
// version key comes first, so the dump of a loaded manifest and the saved file differ in order.
inline constexpr std::string_view FRESH =
    "{\n  \"files\": {},\n  \"tessel_export_manifest\": \"v1\"\n}\n";

// Loading is lenient: whatever cannot be parsed counts as a fresh manifest. Loading never repairs
// the file, which changes only on the save that follows.
TEST_F(ExportTree, ManifestFreshWhenMissingOrBroken) {
  struct Case {
    std::string_view name;
    std::optional<std::string> bytes;  // none: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"invalid JSON", "{\"files\": "},
      {"invalid UTF-8", "{\"files\": {}, \"x\": \"\xff\"}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\": {}}"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / MANIFEST_NAME;
    // Clears what the save of the previous row left behind; remove does not mind a missing file.
    fs::remove(path);
    if (c.bytes) put(path, *c.bytes);
    const Json manifest = manifest_load(root_);
    EXPECT_EQ(manifest.dump(), R"({"tessel_export_manifest":"v1","files":{}})");
    if (c.bytes) {
      EXPECT_EQ(bytes(path), *c.bytes);  // a broken file is left alone
    }
    // Returns the name relative to the root, not the full path.
    EXPECT_EQ(manifest_save(root_, manifest), ".tessel-export.json");
    EXPECT_EQ(bytes(path), FRESH);
  }
  fs::remove(root_ / MANIFEST_NAME);
  // A folder in the manifest's place cannot be read as a file, and the lenient load treats that
  // like any other broken manifest.
  fs::create_directory(root_ / MANIFEST_NAME);
  EXPECT_EQ(manifest_load(root_).dump(), R"({"tessel_export_manifest":"v1","files":{}})");
}

// What the strict read of the manifest tells apart; manifest_load above falls back on all of it.
TEST_F(ExportTree, ReadManifestSaysWhyItCannotBeRead) {
  struct Case {
    std::string_view name;
    std::optional<std::string> bytes;  // none: no file
    ManifestFile::State state;
    std::string problem;
  };
  // This sample is not valid JSON either, so the markers must be recognised before the general
  // "not valid JSON" answer is given.
  const std::string conflict =
      "{\n  \"files\": {\n<<<<<<< HEAD\n    \"a.md\": {}\n=======\n    \"b.md\": {}\n"
      ">>>>>>> other\n  }\n}\n";
  // Reading judges only whether the bytes are UTF-8 and JSON. The list "[1]" therefore counts as
  // ok, even though manifest_load throws for a document that is not an object.
  const Case cases[] = {
      {"no file", std::nullopt, ManifestFile::State::missing, ""},
      {"merge-conflict markers", conflict, ManifestFile::State::unreadable,
       "it holds merge-conflict markers"},
      {"invalid JSON", "{\"files\": ", ManifestFile::State::unreadable, "it is not valid JSON"},
      {"not UTF-8", "{\"files\": \"\xff\"}", ManifestFile::State::unreadable,
       "it is not UTF-8 text"},
      {"a document of another kind", "[1]", ManifestFile::State::ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / MANIFEST_NAME);
    if (c.bytes) put(root_ / MANIFEST_NAME, *c.bytes);
    const ManifestFile file = read_manifest(root_);
    EXPECT_EQ(file.state, c.state);
    EXPECT_EQ(file.problem, c.problem);
  }
  fs::remove(root_ / MANIFEST_NAME);
  fs::create_directory(root_ / MANIFEST_NAME);
  // This is the system's own text for the failed read, passed on as the problem.
  EXPECT_EQ(read_manifest(root_).problem, "Is a directory");
}

TEST_F(ExportTree, ManifestLoadKeepsWhatItRead) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;  // compact dump of what comes back
  };
  // Only a missing "files" key is filled in, and it goes to the end. A null value counts as
  // present and is kept, as are an unknown version and foreign keys, so a save does not lose them.
  const Case cases[] = {
      {"files added when missing", "{\"tessel_export_manifest\": \"v1\"}",
       R"({"tessel_export_manifest":"v1","files":{}})"},
      {"null files kept", "{\"files\": null}", R"({"files":null})"},
      {"other version and keys kept", "{\"tessel_export_manifest\": \"v0\", \"x\": 1}",
       R"({"tessel_export_manifest":"v0","x":1,"files":{}})"},
      {"CR LF line ends", "{\r\n  \"files\": {}\r\n}\r\n", R"({"files":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(root_ / MANIFEST_NAME, c.bytes);
    EXPECT_EQ(manifest_load(root_).dump(), c.want);
  }
  put(root_ / MANIFEST_NAME, "[1, 2]");
  // Valid JSON of the wrong kind is an error, not a fresh start, unlike the broken files above.
  expect_error<TypeError>([&] { manifest_load(root_); }, "the manifest is not a JSON object");
}

TEST_F(ExportTree, ManifestNoteAndSave) {
  Json manifest = manifest_load(root_);
  // An updated_at without a value is stored as an empty string, so that key is always present in
  // an entry. A section without a value leaves its key out altogether.
  NoteOptions deploy{.mode = "doc",
                     .page_id = "p1",
                     .canvas = "c\u00e9",
                     .kind = "skill",
                     .content_hash = "abc",
                     .updated_at = std::nullopt,
                     .section = "intro"};
  manifest_note(manifest, "docs/agent/deploy.md", deploy);
  // The path serves as the key exactly as given, with "./" in front. The empty section has the
  // same effect as none: the saved entry below has no such key.
  manifest_note(manifest, "./b.md",
                {.mode = "page",
                 .page_id = "p2",
                 .canvas = "",
                 .kind = "page",
                 .content_hash = "def",
                 .updated_at = "2024-05-01T00:00:00Z",
                 .section = ""});
  EXPECT_EQ(manifest["files"]["docs/agent/deploy.md"].dump(),
            "{\"mode\":\"doc\",\"page_id\":\"p1\",\"canvas\":\"c\u00e9\",\"kind\":\"skill\","
            "\"updated_at\":\"\","
            R"("sha256":"abc","section":"intro"})");
  // Noting a path again replaces its entry whole: the section goes.
  deploy.content_hash = "abd";
  deploy.updated_at = "";
  deploy.section = std::nullopt;
  manifest_note(manifest, "docs/agent/deploy.md", deploy);
  manifest_save(root_, manifest);
  // A raw string, so the backslash sequence in the canvas name stands in the file as plain
  // characters: saving escapes what is not ASCII. Object keys are sorted at each level, which puts
  // "./b.md" before "docs".
  const std::string want = R"({
  "files": {
    "./b.md": {
      "canvas": "",
      "kind": "page",
      "mode": "page",
      "page_id": "p2",
      "sha256": "def",
      "updated_at": "2024-05-01T00:00:00Z"
    },
    "docs/agent/deploy.md": {
      "canvas": "c\u00e9",
      "kind": "skill",
      "mode": "doc",
      "page_id": "p1",
      "sha256": "abd",
      "updated_at": ""
    }
  },
  "tessel_export_manifest": "v1"
}
)";
  EXPECT_EQ(bytes(root_ / MANIFEST_NAME), want);
  // Reading back turns the escape into the character again, so nothing is lost on the round trip.
  EXPECT_EQ(manifest_load(root_)["files"]["docs/agent/deploy.md"]["canvas"], "c\u00e9");
}

TEST_F(ExportTree, ManifestErrors) {
  const NoteOptions note{.mode = "m",
                         .page_id = "p",
                         .canvas = "c",
                         .kind = "k",
                         .content_hash = "h",
                         .updated_at = std::nullopt};
  // The key is absent here and null a few lines down. The two give different exception types, and
  // in neither case is the missing object created silently.
  Json no_files = {{"tessel_export_manifest", "v1"}};
  expect_error<LookupError>([&] { manifest_note(no_files, "a.md", note); },
                            "the manifest has no key 'files'");
  Json null_files = {{"files", nullptr}};
  expect_error<TypeError>([&] { manifest_note(null_files, "a.md", note); },
                          "the manifest's 'files' is not a JSON object");
  EXPECT_THROW(manifest_save(tmp_ / "no-such-root", manifest_load(root_)), fs::filesystem_error);
  // Saving must not create the root as a side effect of failing.
  EXPECT_FALSE(fs::exists(tmp_ / "no-such-root"));
}

TEST_F(ExportTree, SaveReplacesAtomicallyAndKeepsTheMode) {
  const fs::path path = root_ / MANIFEST_NAME;
  put(path, "old");
  // The mode is set explicitly so that the test does not depend on the umask. Replacing a file by
  // rename would normally bring in the mode of the new file, so the old one has to be carried
  // over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  manifest_save(root_, manifest_load(root_));
  EXPECT_EQ(bytes(path), FRESH);
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{".tessel-export.json"});  // no temp file
}

// The marker counts only inside frontmatter that opens on the very first line. Dropping the first
// 4 characters, as the human.md file does, removes the opening "---" line and makes the same text
// unmanaged.
const std::string MANAGED = "---\ntessel_export: v1\nkind: doc\n---\n\nBody\n";
const std::string HUMAN_REASON =
    " exists but was not written by tessel-mcp (no frontmatter marker) — refusing to overwrite "
    "a human file. Move it, or export to a different path.";

TEST_F(ExportTree, PlanWrite) {
  put(root_ / "same.md", MANAGED);
  // Same text as MANAGED but with CR LF line ends, as an editor or a checkout may leave it.
  put(root_ / "crlf.md", "---\r\ntessel_export: v1\r\nkind: doc\r\n---\r\n\r\nBody\r\n");
  put(root_ / "old.md", "---\ntessel_export: v1\n---\n\nOld\n");
  put(root_ / "human.md", MANAGED.substr(4));
  put(root_ / "v2.md", "---\ntessel_export: v2\n---\n\nBody\n");
  put(root_ / "bom.md", "\xEF\xBB\xBF" + MANAGED);
  struct Case {
    std::string_view name;
    std::string relpath;
    std::string content;
    WriteStatus status;
  };
  using enum WriteStatus;
  // Ownership is judged before the text is compared: human.md equals the new content and is still
  // refused. CR LF is turned into LF only on the side read from disk, so content holding CR never
  // matches, not even a file with identical bytes, and gives update. A byte-order mark pushes the
  // marker off the start and makes the file unmanaged.
  const Case cases[] = {
      {"below missing folders", "docs/agent/new.md", MANAGED, create},
      {"same text", "same.md", MANAGED, unchanged},
      {"CR LF read as LF", "crlf.md", MANAGED, unchanged},
      {"content with CR never unchanged", "crlf.md",
       "---\r\ntessel_export: v1\r\nkind: doc\r\n---\r\n\r\nBody\r\n", update},
      {"other text", "old.md", MANAGED, update},
      {"human file equal to content", "human.md", MANAGED.substr(4), refused_unmanaged},
      {"other version", "./v2.md", MANAGED, refused_unmanaged},
      {"byte-order mark in front", "bom.md", MANAGED, refused_unmanaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WritePlan plan = plan_write(root_, c.relpath, c.content);
    // The plan carries the path as the caller wrote it, "./v2.md" included, next to the folded
    // absolute target. A reason is present only on refusal, and it begins with the path as given.
    EXPECT_EQ(plan, (WritePlan{.status = c.status,
                               .path = c.relpath,
                               .target = fenced(root_, c.relpath),
                               .root = root_,
                               .reason = c.status == refused_unmanaged
                                             ? std::optional<std::string>(c.relpath + HUMAN_REASON)
                                             : std::nullopt}));
  }
  EXPECT_FALSE(fs::exists(root_ / "docs"));  // planning writes nothing
}

TEST_F(ExportTree, PlanWriteFailures) {
  fs::create_directories(root_ / "folder.md");
  // A lone 0xE9 byte is not valid UTF-8. Planning must read the old file to judge it, so it fails
  // instead of treating the file as unmanaged.
  put(root_ / "latin1.md", "caf\xe9");
  EXPECT_THROW(plan_write(root_, "folder.md", MANAGED), fs::filesystem_error);
  expect_error<ValueError>([&] { plan_write(root_, "latin1.md", MANAGED); },
                           "'" + (root_ / "latin1.md").string() + "' is not valid UTF-8 text");
  expect_error<InvalidArgument>([&] { plan_write(root_, "../x.md", MANAGED); }, ESCAPES);
}

TEST_F(ExportTree, ApplyWrite) {
  // The missing folders docs and agent are made by the apply step, and CR LF in the content must
  // reach the disk without conversion.
  const WritePlan created = plan_write(root_, "docs/agent/a.md", "one\r\n");
  apply_write(created, "one\r\n");
  EXPECT_EQ(bytes(root_ / "docs/agent/a.md"), "one\r\n");  // written unchanged

  put(root_ / "blocker", "a file");
  // A plain file stands where a folder is needed. Planning and applying are both inside the check,
  // so it does not say which of them throws.
  EXPECT_THROW(apply_write(plan_write(root_, "blocker/x.md", "x"), "x"), fs::filesystem_error);
}

// Nothing is written into a file with an execute bit, and no file written gets one.
TEST_F(ExportTree, NoWriteGoesIntoAProgram) {
  const std::string executable = "path names a file with an execute bit — refused";
  put(root_ / "hook.md", MANAGED);
  ASSERT_EQ(::chmod((root_ / "hook.md").c_str(), 0755), 0);
  expect_error<InvalidArgument>([&] { plan_write(root_, "hook.md", "x"); }, executable);
  // Built by hand because plan_write refuses this file. That way the check inside apply_write is
  // tested on its own, as it must also catch a bit set after planning.
  const WritePlan plan{
      .status = WriteStatus::update, .path = "hook.md", .target = root_ / "hook.md", .root = root_};
  expect_error<InvalidArgument>([&] { apply_write(plan, "x"); }, executable);
  EXPECT_EQ(bytes(root_ / "hook.md"), MANAGED);

  // With the umask at zero the mode of a new file shows exactly what the write asks for, 0666.
  // Under a usual umask of 022 it would be 0644 and prove less.
  const mode_t old_mask = ::umask(0);
  apply_write(plan_write(root_, "new.md", "x"), "x");
  put(root_ / "old.md", MANAGED);
  // Adds the set-user-ID bit to 0640. The file that replaces it keeps 0640 but not that bit.
  ASSERT_EQ(::chmod((root_ / "old.md").c_str(), 04640), 0);
  apply_write(plan_write(root_, "old.md", "x"), "x");
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat((root_ / "new.md").c_str(), &st), 0);
  // The mask 07777 keeps the set-ID and sticky bits as well as the permissions, so a leftover
  // special bit would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat((root_ / "old.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

inline constexpr std::string_view THROUGH_LINK = "path runs through a symbolic link — refused";

TEST_F(ExportTree, NoReadOrWriteFollowsALink) {
  put(tmp_ / "outside/victim.md", MANAGED);
  put(root_ / "real/a.md", MANAGED);
  // The targets are relative to the folder holding the link, so both this link and the next lead
  // to places inside the root.
  fs::create_directory_symlink("real", root_ / "inner");
  fs::create_symlink("real/a.md", root_ / "alias.md");
  fs::create_symlink("nowhere.md", root_ / "dangling.md");
  struct Case {
    std::string_view name;
    std::string relpath;
  };
  // fenced() lets these pass (their links stay inside the root); the read refuses them.
  const Case cases[] = {
      {"a folder link inside the root", "inner/a.md"},
      {"a file link inside the root", "alias.md"},
      {"a dangling link", "dangling.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error<InvalidArgument>([&] { plan_write(root_, c.relpath, MANAGED); }, THROUGH_LINK);
    // A plan made by hand passes over the refusal in plan_write and shows that the write refuses
    // links by itself.
    const WritePlan plan{.status = WriteStatus::update,
                         .path = c.relpath,
                         .target = root_ / c.relpath,
                         .root = root_};
    expect_error<InvalidArgument>([&] { apply_write(plan, "new"); }, THROUGH_LINK);
  }
  EXPECT_EQ(bytes(root_ / "real/a.md"), MANAGED);

  // A folder swapped for a link out of the root between the plan and the write.
  const WritePlan plan = plan_write(root_, "docs/agent/x.md", "x");
  ASSERT_EQ(plan.status, WriteStatus::create);
  // Possible only because planning created no docs folder. The plan was valid when made, so
  // apply_write cannot rely on it and has to look at each folder again; otherwise "agent/x.md"
  // would be created outside the root.
  fs::create_directory_symlink(tmp_ / "outside", root_ / "docs");
  expect_error<InvalidArgument>([&] { apply_write(plan, "x"); }, THROUGH_LINK);
  EXPECT_EQ(names_in(tmp_ / "outside"), std::vector<std::string>{"victim.md"});
}

TEST_F(ExportTree, ManifestLinkIsReplacedNotWrittenThrough) {
  put(tmp_ / "victim", "precious");
  // Relative to the root folder, so it names the victim file beside the root.
  fs::create_symlink("../victim", root_ / MANIFEST_NAME);
  EXPECT_EQ(manifest_load(root_).dump(), R"({"tessel_export_manifest":"v1","files":{}})");
  // The new file takes the place of the link itself, so the file it pointed to keeps its bytes.
  // Opening the path for writing would have followed the link.
  manifest_save(root_, manifest_load(root_));
  EXPECT_EQ(bytes(tmp_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(root_ / MANIFEST_NAME));
  EXPECT_EQ(bytes(root_ / MANIFEST_NAME), FRESH);
}

TEST_F(ExportTree, FailedWriteLeavesNoTemporaryFile) {
  put(root_ / "docs/old.md", MANAGED);
  // A folder with something in it, so that renaming a file over it is bound to fail.
  put(root_ / "docs/folder.md/inside", "x");
  struct Case {
    std::string_view name;
    std::string relpath;
    std::size_t size;  // bytes written
  };
  // The rows break different steps. 10 bytes fit under the limit of 4096, so the write succeeds
  // and the rename fails; 1048576 bytes exceed it, so the write itself fails.
  const Case cases[] = {
      {"the rename fails (a folder stands at the target)", "docs/folder.md", 10},
      {"the write fails (file size limit)", "docs/old.md", 1 << 20},
  };
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write return an error that becomes the expected exception.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WritePlan plan{.status = WriteStatus::update,
                         .path = c.relpath,
                         .target = root_ / c.relpath,
                         .root = root_};
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary user may
    // raise the soft one again afterwards.
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_THROW(apply_write(plan, std::string(c.size, 'x')), fs::filesystem_error);
    // Restored before the checks, so the low limit affects nothing but the write under test.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(names_in(root_ / "docs"), (std::vector<std::string>{"folder.md", "old.md"}));
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"docs"}));
  }
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(bytes(root_ / "docs/old.md"), MANAGED);
}

// What the root and the target's folder held when a write was about to rename its temporary
// file.
std::vector<std::string> seen_in_root, seen_in_folder;
// The hook receives nothing but the name of the moment, so the folder to look at and the lists it
// fills are shared through these globals. The test must set this path before it installs the hook.
fs::path watched_root;

void watch(std::string_view moment) {
  // The hook is told about moments by name; at others the temporary file might not be there yet or
  // might be gone already.
  if (moment != "rename") return;
  seen_in_root = names_in(watched_root);
  seen_in_folder = names_in(watched_root / "docs");
}

// The temporary file of a write lies in the root folder, where the next export looks for one a
// killed write left, and nowhere else.
TEST_F(ExportTree, AWriteMakesItsTemporaryFileInTheRootFolder) {
  fs::create_directories(root_ / "docs");
  watched_root = root_;
  set_pause_hook(watch);
  apply_write(plan_write(root_, "docs/new.md", MANAGED), MANAGED);
  // The hook is shared by later writes too. Left in place, it would list a folder that no longer
  // exists once this test is over.
  set_pause_hook(nullptr);
  ASSERT_EQ(seen_in_root.size(), 2u);
  // A search from the end limited to position 0 is a test for a prefix. The process id in the name
  // is what later tells a live write from an abandoned one.
  EXPECT_EQ(seen_in_root[0].rfind(".tessel-tmp-" + std::to_string(::getpid()) + "-", 0), 0u)
      << seen_in_root[0];
  EXPECT_EQ(seen_in_root[1], "docs");
  // The target's folder is still empty at this moment: the finished file appears there only
  // through the rename.
  EXPECT_EQ(seen_in_folder, std::vector<std::string>{});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(bytes(root_ / "docs/new.md"), MANAGED);
}

// A pid that no process has: the system never hands out pid_max itself.
pid_t dead_pid() {
  long max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  // If the system file cannot be read, max stays 0 and the fixed number is used.
  return static_cast<pid_t>(max > 0 ? max : 4194304);
}

TEST_F(ExportTree, LeftoversOfKilledWritesAreFoundAndOnlyTheOrphansRemoved) {
  const std::string dead = std::to_string(dead_pid());
  // The id of the test process itself, which is certain to be running, so its file must be
  // reported but not as orphaned.
  const std::string alive = std::to_string(::getpid());
  const std::string orphan = ".tessel-tmp-" + dead + "-0";
  put(root_ / orphan, "x");
  put(root_ / ("docs/.tessel-tmp-" + dead + "-7"), "x");
  put(root_ / ("docs/.tessel-tmp-" + alive + "-3"), "x");
  put(root_ / ("elsewhere/.tessel-tmp-" + dead + "-1"), "x");  // a folder not looked in
  // The name must carry two numbers, the process id and a counter. This file has a letter for the
  // id and the next one lacks the counter, so neither is listed or removed.
  put(root_ / "docs/.tessel-tmp-x-1", "not ours");
  put(root_ / "docs/.tessel-tmp-12", "not ours");
  fs::create_directories(tmp_ / "outside");
  put(tmp_ / ("outside/.tessel-tmp-" + dead + "-2"), "not in the root");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "out");
  fs::create_directory(root_ / (".tessel-tmp-" + dead + "-4"));  // a folder stays

  // The repeated "docs" must not give its files twice, "out" is a link and is not followed,
  // "../outside" leaves the root, and "missing" is passed over without an error.
  const std::vector<Leftover> found =
      find_leftovers(root_, {"docs", "docs", "out", "../outside", "missing", ""});
  std::vector<Leftover> want = {
      {.path = orphan, .pid = dead_pid(), .orphaned = true},
      {.path = "docs/.tessel-tmp-" + alive + "-3", .pid = ::getpid(), .orphaned = false},
      {.path = "docs/.tessel-tmp-" + dead + "-7", .pid = dead_pid(), .orphaned = true},
  };
  // The order depends on the id of the running process: as text, 5000 sorts after 4194304 but 300
  // before it. Sorting by path makes the list match for any id.
  std::sort(want.begin(), want.end(),
            [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
  EXPECT_EQ(found, want);
  // Gets the whole list, the live entry included, and must pick out the orphaned ones itself.
  remove_orphans(root_, found);
  EXPECT_EQ(names_in(root_),
            (std::vector<std::string>{".tessel-tmp-" + dead + "-4", "docs", "elsewhere", "out"}));
  std::vector<std::string> kept = {".tessel-tmp-" + alive + "-3", ".tessel-tmp-12",
                                   ".tessel-tmp-x-1"};
  // Here too the place of the live file varies: an id of 1100 sorts before ".tessel-tmp-12", an id
  // of 4321 after it.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(root_ / "docs"), kept);
  EXPECT_EQ(names_in(tmp_ / "outside").size(), 1u);
}

TEST_F(ExportTree, SettingsReadTheProcessEnvironmentAtEachCall) {
  {
    // Slashes at both ends are stripped, so "/first/" is read as the relative folder "first". The
    // block ends the variable's life before the next value is set.
    const ScopedEnv dir("TESSEL_EXPORT_DIR", "/first/");
    EXPECT_EQ(export_dir(), "first");
  }
  {
    const ScopedEnv dir("TESSEL_EXPORT_DIR", "second");
    const ScopedEnv git("TESSEL_EXPORT_GIT", "on");
    const ScopedEnv root("TESSEL_EXPORT_ROOT", root_.c_str());
    // Would still be "first" if the setting were read once and remembered.
    EXPECT_EQ(export_dir(), "second");
    EXPECT_TRUE(git_enabled());
    // Called without a lookup function, it falls back to the process environment that the line
    // above has just changed.
    EXPECT_EQ(export_root(), root_);
  }
}

}  // namespace
}  // namespace tessel::export_
