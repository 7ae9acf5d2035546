// git_commit against real temporary repositories, and the child-process runner against stub
// git scripts placed first on the search path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/secrets.hpp"
#include "export/export.hpp"
#include "support/temp_dir.hpp"

namespace tessel::export_ {
namespace {

// Sets (or unsets) a process environment variable for one scope.
class ScopedEnv {
 public:
  // nullopt unsets the variable, while an empty string sets it to an empty value.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // Puts back what the constructor found. A variable that was unset before is unset again, not
  // left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // A copy would restore the variable a second time, at the end of the wrong scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The whole expected object. Comparing a result with it by equality also proves that there is no
// "commit" key.
Json status(std::string text) { return Json{{"git", std::move(text)}}; }

// `kind` is the word for the reason the process failed; the tests use not_found, permission_denied
// and timeout.
std::string unavailable(std::string_view kind) {
  return "git unavailable (" + std::string(kind) + ") — files written, not committed";
}

// A temporary folder holding a git repository "repo" with a local identity. git reads no
// global or system configuration here, so the real HOME's settings play no part.
class GitRepo : public ::testing::Test {
 protected:
  // The fixture's members exist before SetUp runs, so the two configuration guards already cover
  // these first git calls. The identity has to be set in the repository itself, as no global one
  // is read.
  void SetUp() override {
    fs::create_directory(root_);
    git_ok({"init", "-q"});
    git_ok({"config", "user.name", "Export Test"});
    git_ok({"config", "user.email", "export@example.invalid"});
    git_ok({"config", "commit.gpgsign", "false"});
  }

  // Runs git in `where`, or in the repository root when that is empty. A failing command marks the
  // test as failed but does not stop it, and whatever was on stdout is still returned, with its
  // trailing newline.
  std::string git_ok(const std::vector<std::string>& args, const fs::path& where = {}) {
    const detail::GitResult r = detail::git(where.empty() ? root_ : where, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // `none` means "leave the file's default mode" here. Hooks and stubs pass owner_all, since they
  // must be executable to run.
  static void put(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::none) {
    testing::TempDir::put(path, text);
    if (perms != fs::perms::none) fs::permissions(path, perms);
  }
  // A folder holding only a stub "git" with this shell body; put it alone on the search path.
  fs::path stub(std::string_view body, fs::perms perms = fs::perms::owner_all) {
    // Each stub gets a folder of its own (bin0, bin1, ...), so an earlier one is not overwritten.
    // The runner calls git as `git -C <folder> <command> ...`, so in a body $2 is the folder and
    // $3 the command. With the stub folder alone on PATH, a body must use shell builtins or
    // absolute paths such as /bin/sleep.
    const fs::path dir = tmp_ / ("bin" + std::to_string(stubs_++));
    put(dir / "git", "#!/bin/sh\n" + std::string(body) + "\n", perms);
    return dir;
  }

  // Order matters from here down: root_ is built from tmp_ and tmp_ from dir_, and members are
  // initialised in the order of declaration.
  const ScopedEnv no_global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  const ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::TempDir dir_{"tessel-git"};
  const fs::path tmp_ = dir_.path();
  const fs::path root_ = tmp_ / "repo";
  int stubs_ = 0;
};

TEST_F(GitRepo, CommitsThePathsWithTheMessage) {
  put(root_ / "docs/a.md", "a\n");
  // A name with a leading dash would be taken for an option if it were not kept apart from git's
  // options.
  put(root_ / "-n.md", "dash\n");
  put(root_ / "other.md", "staged elsewhere\n");
  git_ok({"add", "other.md"});
  // Quotes, $HOME and the semicolon would come out changed if the message passed through a shell
  // on its way.
  const std::string message = "Export docs\n\nSecond line with 'quotes', \"more\" and $HOME;";
  const Json result = git_commit(root_, {"docs/a.md", "-n.md"}, message);

  const std::string head = git_ok({"rev-parse", "--short", "HEAD"});
  // rev-parse ends its line with a newline, which the result must not contain: "abc1234\n" has 8
  // characters and the first 7 are compared.
  EXPECT_EQ(result, Json({{"git", "committed"}, {"commit", head.substr(0, head.size() - 1)}}));
  // One newline ends the stored message and log adds another after the entry.
  EXPECT_EQ(git_ok({"log", "-1", "--format=%B"}), message + "\n\n");
  // git lists paths in byte order, and "-" sorts before "d".
  EXPECT_EQ(git_ok({"show", "--name-only", "--format="}), "-n.md\ndocs/a.md\n");
  // A path given to the commit keeps other staged changes out of it.
  EXPECT_EQ(git_ok({"diff", "--cached", "--name-only"}), "other.md\n");

  // Committing unchanged paths is clean, with untracked files about or without.
  EXPECT_EQ(git_commit(root_, {"docs/a.md"}, "again"), status("clean — nothing to commit"));
  // Both the file and its index entry must go: the file alone would show as untracked, the entry
  // alone as a staged change.
  fs::remove(root_ / "other.md");
  git_ok({"rm", "-q", "--cached", "other.md"});
  EXPECT_EQ(git_commit(root_, {"docs/a.md"}, "again"), status("clean — nothing to commit"));
}

// Paths that git would read as patterns or magic signatures commit only the file of that name:
// never the untracked .env, nor the user's unstaged edit of a tracked file.
TEST_F(GitRepo, PathsAreLiteral) {
  put(root_ / "tracked.md", "v1\n");
  git_ok({"add", "tracked.md"});
  git_ok({"commit", "-q", "-m", "seed"});
  // This edit is the bait: a name below that is read as a pattern would match tracked.md and take
  // the edit into the commit.
  put(root_ / "tracked.md", "unstaged edit\n");
  put(root_ / ".env", "SECRET=1\n");
  // As pathspecs these would mean: every file, everything but zz.md, all .md files, tracked.md
  // from the top of the tree, and a character class that matches "tracked.md".
  const std::string names[] = {":(glob)**", ":!zz.md", "*.md", ":/tracked.md", "[t]racked.md"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Creates a file with literally that name. For ":/tracked.md" it is a file tracked.md in a
    // folder called ":".
    put(root_ / name, "exported\n");
    EXPECT_EQ(git_commit(root_, {name}, "m")["git"], "committed");
    EXPECT_EQ(git_ok({"show", "--name-only", "--format=", "HEAD"}), name + "\n");
  }
  EXPECT_EQ(git_ok({"status", "--porcelain", "--", ".env", "tracked.md"}),
            " M tracked.md\n?? .env\n");
}

// Sets every variable of `vars` for one scope.
struct ScopedEnvs {
  explicit ScopedEnvs(const std::vector<std::pair<const char*, std::string>>& vars) {
    // ScopedEnv can be neither copied nor moved, so the vector holds pointers. The names within
    // one case differ, so the order in which they are restored does not matter.
    for (const auto& [name, value] : vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  std::vector<std::unique_ptr<ScopedEnv>> set;
};

// Whatever the host's environment points git at, the commit lands in the export root.
TEST_F(GitRepo, TheEnvironmentCannotMoveGit) {
  const fs::path other = tmp_ / "other";
  fs::create_directory(other);
  git_ok({"init", "-q"}, other);
  const std::string other_git = (other / ".git").string();
  struct Case {
    std::string_view name;
    std::vector<std::pair<const char*, std::string>> vars;
  };
  // Each case uses variables that git itself obeys: they move the repository, work tree, index or
  // objects, add configuration, or change how pathspecs are read.
  const Case cases[] = {
      {"another repository", {{"GIT_DIR", other_git}}},
      {"another work tree and index",
       {{"GIT_WORK_TREE", other.string()}, {"GIT_INDEX_FILE", other_git + "/index"}}},
      {"another object store", {{"GIT_OBJECT_DIRECTORY", other_git + "/objects"}}},
      {"another common folder", {{"GIT_COMMON_DIR", other_git}}},
      {"configuration from the command line",
       {{"GIT_CONFIG_PARAMETERS", "'core.worktree'='" + other.string() + "'"}}},
      {"numbered configuration",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.hooksPath"},
        {"GIT_CONFIG_VALUE_0", other.string()}}},
      {"glob pathspecs", {{"GIT_GLOB_PATHSPECS", "1"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, so that there is always something to commit.
    const std::string file = "f" + std::to_string(n++) + ".md";
    put(root_ / file, "x\n");
    // Stays in force for the rest of the pass, so the check through git_ok below also runs under
    // the hostile variables.
    const ScopedEnvs env(c.vars);
    EXPECT_EQ(git_commit(root_, {file}, "m")["git"], "committed");
    EXPECT_EQ(git_ok({"show", "--name-only", "--format=", "HEAD"}), file + "\n");
  }
  EXPECT_EQ(detail::git(other, {"rev-list", "--all"}).out, "");  // nothing went there
}

// No secret of this process reaches git or its hooks.
TEST_F(GitRepo, HooksSeeNoSecret) {
  const std::string secret = "tsk_git_test_secret_0123456789";
  core::add_secret(secret);
  // One variable carries the program's own prefix; the next hides the secret inside a longer value
  // under an unrelated name, so filtering by name alone would not pass.
  const ScopedEnv key("TESSEL_API_KEY", secret);
  const ScopedEnv copy("SOME_TOKEN", "Bearer " + secret);
  // The control: an ordinary variable must get through. Without it the test would also pass if the
  // hook never ran or saw an empty environment.
  const ScopedEnv plain("PLAIN_SETTING", "kept");
  const fs::path dump = tmp_ / "hook-env";
  // git runs this hook during the commit, so the dump shows what git handed on to its own
  // children.
  put(root_ / ".git/hooks/pre-commit", "#!/bin/sh\nenv > '" + dump.string() + "'\n",
      fs::perms::owner_all);
  put(root_ / "a.md", "a\n");
  EXPECT_EQ(git_commit(root_, {"a.md"}, "m")["git"], "committed");
  std::ostringstream seen;
  seen << std::ifstream(dump).rdbuf();
  EXPECT_EQ(seen.str().find(secret), std::string::npos);
  EXPECT_EQ(seen.str().find("TESSEL_"), std::string::npos);
  EXPECT_NE(seen.str().find("PLAIN_SETTING=kept\n"), std::string::npos);
}

TEST_F(GitRepo, HooksFolderIsGitsOwnAnswer) {
  EXPECT_EQ(git_hooks_folder(root_), root_ / ".git/hooks");
  // A relative hooksPath counts from the top of the working tree. The folder does not exist here,
  // and its path is still returned.
  git_ok({"config", "core.hooksPath", ".githooks"});
  EXPECT_EQ(git_hooks_folder(root_), root_ / ".githooks");
  fs::create_directory(root_ / "real-hooks");
  // The link's target is relative to the folder that holds the link, so it points to
  // root_/real-hooks.
  fs::create_directory_symlink("real-hooks", root_ / "linked");
  git_ok({"config", "core.hooksPath", "linked"});
  EXPECT_EQ(git_hooks_folder(root_), root_ / "real-hooks");  // resolved
  EXPECT_EQ(git_hooks_folder(tmp_), std::nullopt);           // no .git
}

TEST_F(GitRepo, SkipsWithoutPathsOrRepository) {
  // The folder does not exist, yet the answer is about the empty list: having no paths is decided
  // before the repository is looked at.
  EXPECT_EQ(git_commit(tmp_ / "nowhere", {}, "m"), status("nothing to commit"));
  fs::create_directory(root_ / "sub");
  put(root_ / "sub/a.md", "a\n");
  // Only the root itself is tested, even inside a working tree.
  EXPECT_EQ(git_commit(root_ / "sub", {"a.md"}, "m"),
            status("not a git repository — files written, commit skipped"));
}

TEST_F(GitRepo, LinkedWorkingTreeWithGitFile) {
  // Gives the new working tree a commit to check out.
  put(root_ / "seed.md", "seed\n");
  git_ok({"add", "seed.md"});
  git_ok({"commit", "-q", "-m", "seed"});
  git_ok({"worktree", "add", "-q", (tmp_ / "wt").string()});
  // The premise of the test: in a linked working tree .git is a file that points to the
  // repository, so a check that accepts only a folder would skip the commit.
  ASSERT_TRUE(fs::is_regular_file(tmp_ / "wt/.git"));
  put(tmp_ / "wt/b.md", "b\n");
  EXPECT_EQ(git_commit(tmp_ / "wt", {"b.md"}, "b")["git"], "committed");
}

// An operation that stopped midway is found by git's own state files: the files stay written
// and nothing is staged or committed onto it. A merge gets git's own refusal.
TEST_F(GitRepo, NoCommitDuringAnOperationInProgress) {
  put(root_ / "seed.md", "seed\n");
  git_ok({"add", "seed.md"});
  git_ok({"commit", "-q", "-m", "seed"});
  // Keeps its trailing newline. It serves as the content of the state files and, at the end, as
  // proof that HEAD has not moved.
  const std::string head = git_ok({"rev-parse", "HEAD"});
  struct Case {
    std::string_view name;
    std::vector<std::string> state;  // made under .git, folders ending in "/"
    std::string want;
  };
  const std::string advice = " is in progress — finish or abort it, then export again";
  // rebase-apply/ is shared by two operations: alone it means a rebase, and with the file
  // "applying" inside it means an am session.
  const Case cases[] = {
      {"a rebase that merges", {"rebase-merge/"}, "a rebase" + advice},
      {"a rebase that applies", {"rebase-apply/"}, "a rebase" + advice},
      {"an am session", {"rebase-apply/", "rebase-apply/applying"}, "an am session" + advice},
      {"a cherry-pick", {"CHERRY_PICK_HEAD"}, "a cherry-pick" + advice},
      {"a revert", {"REVERT_HEAD"}, "a revert" + advice},
      {"a bisect", {"BISECT_LOG"}, "a bisect" + advice},
  };
  put(root_ / "docs/a.md", "a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& state : c.state) {
      if (state.back() == '/') {
        fs::create_directories(root_ / ".git" / state);
      } else {
        put(root_ / ".git" / state, head);
      }
    }
    EXPECT_EQ(git_commit(root_, {"docs/a.md"}, "m"),
              status("files written, not committed: " + c.want));
    // Still untracked, so the add did not run either; a staged file would show as "A  docs/a.md".
    EXPECT_EQ(git_ok({"status", "--porcelain"}), "?? docs/\n");
    // For the am case the folder goes first with its content, and removing the file after it finds
    // nothing, which is no error.
    for (const std::string& state : c.state) fs::remove_all(root_ / ".git" / state);
  }
  EXPECT_EQ(git_ok({"rev-parse", "HEAD"}), head);

  put(root_ / ".git/MERGE_HEAD", head);
  EXPECT_EQ(git_commit(root_, {"docs/a.md"}, "m"),
            status("commit failed — files written, not committed: fatal: cannot do a partial "
                   "commit during a merge."));
  // The same call succeeds once the file is gone, so MERGE_HEAD alone caused the refusal.
  fs::remove(root_ / ".git/MERGE_HEAD");
  EXPECT_EQ(git_commit(root_, {"docs/a.md"}, "m")["git"], "committed");
}

TEST_F(GitRepo, AddFailureShowsGitsError) {
  // Pins git's own wording for a plain path first. The status below must differ from it only by
  // the :(literal) prefix that git_commit puts on each path and by the trimmed newline.
  const detail::GitResult probe = detail::git(root_, {"add", "--", "missing.md"});
  ASSERT_NE(probe.status, 0);
  ASSERT_EQ(probe.err, "fatal: pathspec 'missing.md' did not match any files\n");
  EXPECT_EQ(git_commit(root_, {"missing.md"}, "m"),
            status("add failed — files written, not committed: fatal: pathspec "
                   "':(literal)missing.md' did not match any files"));
}

TEST_F(GitRepo, CommitFailuresFromAHook) {
  struct Case {
    std::string_view name;
    std::string hook;  // shell lines of a pre-commit hook that fails
    std::string want;
  };
  const std::string failed = "commit failed — files written, not committed: ";
  // A failed commit counts as clean when its output contains one of git's "nothing to commit"
  // phrases, on either stream, anywhere in the text and in exact case. Otherwise the output,
  // stdout first, is trimmed and cut: the 400 zeros from printf leave 300 after the prefix. With
  // no output the prefix stands alone, trailing space included.
  const Case cases[] = {
      {"hook output on stderr", "echo '  hook says no  ' >&2", failed + "hook says no"},
      {"stdout before stderr", "echo out; echo err >&2", failed + "out\nerr"},
      {"cut to 300 characters", "printf '%0400d' 0 >&2", failed + std::string(300, '0')},
      {"no output at all", ":", failed},
      {"nothing to commit on stdout", "echo 'so nothing to commit here'",
       "clean — nothing to commit"},
      {"no changes added on stderr", "echo 'no changes added' >&2", "clean — nothing to commit"},
      {"nothing added to commit", "echo 'nothing added to commit but untracked files present'",
       "clean — nothing to commit"},
      {"capitalised words are a failure", "echo 'Nothing to commit' >&2",
       failed + "Nothing to commit"},
  };
  put(root_ / "a.md", "a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the hook of the previous case. Every hook exits 1, so a.md is never committed and
    // each case starts with the same change.
    put(root_ / ".git/hooks/pre-commit", "#!/bin/sh\n" + c.hook + "\nexit 1\n",
        fs::perms::owner_all);
    EXPECT_EQ(git_commit(root_, {"a.md"}, "m"), status(c.want));
  }
}

TEST_F(GitRepo, StubGitOutcomes) {
  struct Case {
    std::string_view name;
    std::string body;
    fs::perms perms = fs::perms::owner_all;
    Json want;
  };
  // Once the commit itself exits 0 the result is "committed". The hash is then whatever rev-parse
  // prints, trimmed, even if it exits 7, and null when it prints nothing.
  const Case cases[] = {
      {"short hash command prints nothing", "exit 0", fs::perms::owner_all,
       Json({{"git", "committed"}, {"commit", nullptr}})},
      {"short hash command status plays no part",
       "[ \"$3\" = rev-parse ] && { echo ' abc1234 '; exit 7; }; exit 0", fs::perms::owner_all,
       Json({{"git", "committed"}, {"commit", "abc1234"}})},
      {"add fails silently", "[ \"$3\" = add ] && exit 1; exit 0", fs::perms::owner_all,
       status("add failed — files written, not committed: ")},
      {"git not executable", "exit 0", fs::perms::owner_read | fs::perms::owner_write,
       status(unavailable("permission_denied"))},
  };
  fs::create_directory(tmp_ / "fake");
  // An empty .git folder is enough to pass as a repository here, since the stub answers all the
  // git commands.
  fs::create_directory(tmp_ / "fake/.git");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv path("PATH", stub(c.body, c.perms).string());
    EXPECT_EQ(git_commit(tmp_ / "fake", {"a.md"}, "m"), c.want);
  }
  fs::create_directory(tmp_ / "empty-bin");
  // No git anywhere on the path gives not_found, unlike the file without its execute bit above,
  // which gives permission_denied.
  const ScopedEnv path("PATH", (tmp_ / "empty-bin").string());
  EXPECT_EQ(git_commit(root_, {"a.md"}, "m"), status(unavailable("not_found")));
}

// The stub's background child writes its pid; the whole process group must die with it.
TEST_F(GitRepo, TimeoutKillsTheProcessGroup) {
  const fs::path pid_file = tmp_ / "sleeper.pid";
  // rev-parse fails at once, so asking for the lock's path does not hang as well. Other commands
  // start a sleeper, record its pid and wait for it, which keeps the stub alive past the limit.
  const ScopedEnv path("PATH",
                       stub("[ \"$3\" = rev-parse ] && exit 1\n/bin/sleep 30 &\necho $! > " +
                            pid_file.string() + "\nwait")
                           .string());
  const auto start = std::chrono::steady_clock::now();
  // The limit is 1 second and the grace between SIGTERM and the kill is 10.
  EXPECT_EQ(detail::git_commit(root_, {"a.md"}, "m", 1.0, 10.0), status(unavailable("timeout")));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 10.0);  // SIGTERM ended it; the grace was not waited out

  std::string pid;
  std::ifstream(pid_file) >> pid;
  // With an empty pid the path below would become /proc//stat, the system-wide file, and the loop
  // would say nothing about the sleeper.
  ASSERT_FALSE(pid.empty());
  // Killed: gone, or a zombie until its new parent reaps it.
  bool dead = false;
  // Polls for up to about 2 seconds (200 times 10 ms), as the process may vanish a little after
  // the call returns.
  for (int i = 0; i < 200 && !dead; ++i) {
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string line;
    // The stat line reads "pid (name) state ...", so ") Z " marks a zombie. A file that cannot be
    // opened or read means the process is gone.
    dead = !std::getline(stat_file, line) || line.find(") Z ") != std::string::npos;
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dead);
}

// git past its time is asked to stop first, so that it can remove its index lock; a lock
// that stays all the same is named in the status.
TEST_F(GitRepo, TimeoutLetsGitRemoveItsLock) {
  struct Case {
    std::string_view name;
    // Empty makes the line `trap '' TERM`, which ignores the signal; the sleeper started later
    // inherits that.
    std::string on_term;  // the stub's trap for SIGTERM
    std::string want;
  };
  const Case cases[] = {
      {"git removes its lock on SIGTERM", "/bin/rm -f .git/index.lock; exit 143",
       unavailable("timeout")},
      {"git ignores SIGTERM and is killed", "",
       unavailable("timeout") +
           "; git left its lock file .git/index.lock behind — remove that file once no git "
           "command runs in the repository, then export again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cd puts the relative lock path inside the repository. rev-parse answers with that path
    // before the trap and the lock are set up, so the question about the lock neither hangs nor
    // creates one.
    const ScopedEnv path("PATH",
                         stub("cd \"$2\"\n"
                              "[ \"$3\" = rev-parse ] && { echo .git/index.lock; exit 0; }\n"
                              "trap '" +
                              c.on_term +
                              "' TERM\n"
                              ": > .git/index.lock\n"
                              "/bin/sleep 30 &\n"
                              "wait; wait")
                             .string());
    // The stub that ignores SIGTERM lasts the full grace, so it gets a short one; the other gets
    // 10 seconds to run its trap.
    EXPECT_EQ(detail::git_commit(root_, {"a.md"}, "m", 1.0, c.on_term.empty() ? 0.5 : 10.0),
              status(c.want));
    // Clears the lock for the next case; when the stub has already removed it, this does nothing.
    fs::remove(root_ / ".git/index.lock");
  }
}

TEST_F(GitRepo, RunnerPassesArgvAndCapturesBothStreams) {
  // A descriptor left open without O_CLOEXEC must not reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // The stub writes a million bytes to stderr, more than a pipe holds by default, before it
  // finishes stdout. A runner that drained one stream before the other would block for good. The
  // cat ends only if stdin is at its end, so an inherited open stdin would run into the timeout. A
  // leaked descriptor adds "leaked" to stderr and breaks the exact comparison.
  const ScopedEnv path("PATH",
                       stub("for a in \"$@\"; do printf '<%s>' \"$a\"; done\n"
                            "/usr/bin/head -c 1000000 /dev/zero | /usr/bin/tr '\\000' e >&2\n"
                            "printf '\\r\\nline\\rend\\r\\n'\n"
                            "[ -e /proc/$$/fd/" +
                            std::to_string(stray) +
                            " ] && echo leaked >&2\n"
                            "/bin/cat\n"
                            "exit 3")
                           .string());
  // A space, a leading dash, both kinds of quote, a newline and an empty string: each must arrive
  // as one unchanged argument.
  const detail::GitResult r =
      detail::git(root_, {"two words", "-n", "it's \"q\"", "a\nb", ""}, 15.0);
  ::close(stray);
  // A non-zero exit is returned as a status, not thrown.
  EXPECT_EQ(r.status, 3);
  // Both "\r\n" and a lone "\r" come back as "\n".
  EXPECT_EQ(r.out, "<-C><" + root_.string() + "><two words><-n><it's \"q\"><a\nb><>\nline\nend\n");
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
}

TEST_F(GitRepo, RunnerRejectsUndecodableOutput) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8.
  const ScopedEnv path("PATH", stub("printf '\\377'").string());
  try {
    detail::git(root_, {"status"});
    // Reached only if nothing was thrown. The try block is used because the message is checked as
    // well as the type.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "git output is not valid UTF-8 text");
  }
}

}  // namespace
}  // namespace tessel::export_
