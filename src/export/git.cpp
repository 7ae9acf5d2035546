// Running git in the export root and committing the exported files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/secrets.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

extern char** environ;

namespace tessel::export_ {
namespace detail {

GitUnavailable::GitUnavailable(std::string kind)
    : Error("git unavailable (" + kind + ")"), kind_(std::move(kind)) {}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The name of a start or run failure: std::errc's name for the errno where it has one.
std::string errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "permission_denied";
    case ENOEXEC:
      return "executable_format_error";
    case E2BIG:
      return "argument_list_too_long";
    case ENOMEM:
      return "not_enough_memory";
    case EAGAIN:
      return "resource_unavailable_try_again";
    case EMFILE:
      return "too_many_files_open";
    case ENFILE:
      return "too_many_files_open_in_system";
    case ELOOP:
      return "too_many_symbolic_link_levels";
    case ENAMETOOLONG:
      return "filename_too_long";
    case ETXTBSY:
      return "text_file_busy";
    case EIO:
      return "io_error";
    default:
      return "os_error";
  }
}

// A started child in a process group of its own. Stopping asks the group to end (SIGTERM, so
// git can remove its lock files), waits out the grace, then kills what is left and reaps.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) stop(0.0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void stop(double grace) {
    ::kill(-pid_, SIGTERM);
    const Clock::time_point until = Clock::now() + seconds(grace);
    while (!exited() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The leader is not reaped yet, so its group id cannot have been reused.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The exit status once the child has ended, or none while it runs.
  std::optional<int> poll_exit() {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw detail::GitUnavailable(errno_kind(errno));
    if (rc == 0) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  static Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  // True once the child has ended; it stays unreaped.
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  pid_t pid_;
};

// Milliseconds left until the deadline, rounded up; 0 or less when it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left), 3.6e6));
}

pid_t spawn(std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = detail::git_environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // Descriptors some other thread opened without O_CLOEXEC stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "git", &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw detail::GitUnavailable(errno_kind(rc));
  return pid;
}

// Variables that would point git at another repository, work tree, index, object store or
// configuration than the export root's, or make it read paths as patterns.
constexpr std::array<std::string_view, 24> MOVES_GIT = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_REPLACE_REF_BASE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_QUARANTINE_PATH",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
};
// Name prefixes dropped as a whole: the numbered configuration entries, and this program's own
// settings (the API key among them).
constexpr std::array<std::string_view, 3> DROPPED_PREFIXES = {"GIT_CONFIG_KEY_",
                                                              "GIT_CONFIG_VALUE_", "TESSEL_"};

bool kept_for_git(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const std::string_view moved : MOVES_GIT) {
    if (name == moved) return false;
  }
  for (const std::string_view prefix : DROPPED_PREFIXES) {
    if (core::starts_with(name, prefix)) return false;
  }
  // A secret of this process under any other name stays out too.
  return core::redact_secrets(entry) == entry;
}

std::string decoded(const std::string& bytes) {
  if (!core::valid_utf8(bytes)) throw ValueError("git output is not valid UTF-8 text");
  return universal_newlines(bytes);
}

Json status(std::string text) { return Json{{"git", std::move(text)}}; }

// An operation that stops midway with HEAD where a commit would be lost or taken into it: the
// state file git keeps while it lasts, and its name; looked for in this order. A merge in
// progress is left to git, which refuses a commit of paths during one.
struct Operation {
  std::string_view state;
  std::string_view name;
};
constexpr std::array<Operation, 6> OPERATIONS = {{
    {"rebase-merge", "a rebase"},
    {"rebase-apply/applying", "an am session"},
    {"rebase-apply", "a rebase"},
    {"CHERRY_PICK_HEAD", "a cherry-pick"},
    {"REVERT_HEAD", "a revert"},
    {"BISECT_LOG", "a bisect"},
}};

// The operation in progress in the repository at root, as git names its state files; none
// when there is none or git cannot say (the commands that follow then say what git can do).
std::optional<std::string_view> in_progress(const fs::path& root, double timeout, double grace) {
  std::vector<std::string> args = {"rev-parse"};
  for (const Operation& op : OPERATIONS) {
    args.emplace_back("--git-path");
    args.emplace_back(op.state);
  }
  const detail::GitResult r = detail::git(root, args, timeout, grace);
  if (r.status != 0) return std::nullopt;
  const std::vector<std::string> lines = core::split_on(core::rstrip(r.out, "\n"), "\n");
  for (std::size_t i = 0; i < OPERATIONS.size() && i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const fs::path path = lines[i][0] == '/' ? fs::path(lines[i]) : root / lines[i];
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return OPERATIONS[i].name;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::vector<std::string> git_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (kept_for_git(*e)) env.emplace_back(*e);
  }
  return env;
}

GitResult git(const fs::path& root, const std::vector<std::string>& args, double timeout,
              double grace) {
  std::vector<std::string> argv = {"git", "-C", root.string()};
  argv.insert(argv.end(), args.begin(), args.end());

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw GitUnavailable(errno_kind(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw GitUnavailable(errno_kind(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(timeout));
  Child child(spawn(argv, out_write.get(), err_write.get()));
  out_write.close();
  err_write.close();

  // Both pipes are drained together, so a child that fills one of them cannot stall.
  std::string captured[2];
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int wait = remaining_ms(deadline);
    if (wait <= 0) {
      child.stop(grace);
      throw GitUnavailable("timeout");
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw GitUnavailable(errno_kind(errno));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      captured[i].append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The pipes are closed; a child that lingers past that still gets only the time left.
  for (;;) {
    if (const std::optional<int> code = child.poll_exit()) {
      return {*code, decoded(captured[0]), decoded(captured[1])};
    }
    if (remaining_ms(deadline) <= 0) {
      child.stop(grace);
      throw GitUnavailable("timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Json git_commit(const fs::path& root, const std::vector<std::string>& rel_paths,
                std::string_view message, double timeout, double grace) {
  if (rel_paths.empty()) return status("nothing to commit");
  std::error_code ec;
  if (!fs::exists(root / ".git", ec)) {
    return status("not a git repository — files written, commit skipped");
  }
  // Each path is taken as it is written, never as a pattern or a magic signature.
  std::vector<std::string> paths;
  for (const std::string& p : rel_paths) paths.push_back(":(literal)" + p);
  try {
    // Nothing is staged either: the operation's own index stays as the user left it.
    if (const std::optional<std::string_view> op = in_progress(root, timeout, grace)) {
      return status("files written, not committed: " + std::string(*op) +
                    " is in progress — finish or abort it, then export again");
    }
    std::vector<std::string> args = {"add", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    const GitResult added = git(root, args, timeout, grace);
    if (added.status != 0) {
      return status("add failed — files written, not committed: " +
                    core::cp_prefix(core::strip(added.err), MAX_STDERR));
    }

    args = {"commit", "-m", std::string(message), "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    const GitResult committed = git(root, args, timeout, grace);
    if (committed.status != 0) {
      const std::string detail = core::strip(committed.out + committed.err);
      // git words a clean commit of the given paths three ways, the last when untracked
      // files are about.
      if (detail.find("nothing to commit") != std::string::npos ||
          detail.find("no changes added") != std::string::npos ||
          detail.find("nothing added to commit") != std::string::npos) {
        return status("clean — nothing to commit");
      }
      return status("commit failed — files written, not committed: " +
                    core::cp_prefix(detail, MAX_STDERR));
    }

    const std::string hash =
        core::strip(git(root, {"rev-parse", "--short", "HEAD"}, timeout, grace).out);
    Json result = status("committed");
    result["commit"] = hash.empty() ? Json(nullptr) : Json(hash);
    return result;
  } catch (const GitUnavailable& e) {
    std::string text = "git unavailable (" + e.kind() + ") — files written, not committed";
    if (e.kind() == "timeout") {
      if (const std::optional<std::string> lock = left_lock(root, timeout, grace)) {
        text += "; git left its lock file " + *lock +
                " behind — remove that file once no git command runs in the repository, then "
                "export again";
      }
    }
    return status(std::move(text));
  }
}

std::optional<std::string> left_lock(const fs::path& root, double timeout, double grace) {
  try {
    const GitResult r = git(root, {"rev-parse", "--git-path", "index.lock"}, timeout, grace);
    const std::string lock = core::strip(r.out);
    if (r.status != 0 || lock.empty()) return std::nullopt;
    const fs::path path = lock[0] == '/' ? fs::path(lock) : root / lock;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return lock;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace detail

Json git_commit(const fs::path& root, const std::vector<std::string>& rel_paths,
                std::string_view message) {
  return detail::git_commit(root, rel_paths, message, detail::GIT_TIMEOUT, detail::STOP_GRACE);
}

std::optional<fs::path> git_hooks_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root / ".git", ec)) return std::nullopt;
  try {
    const detail::GitResult r = detail::git(root, {"rev-parse", "--git-path", "hooks"});
    const std::string hooks = core::strip(r.out);
    if (r.status != 0 || hooks.empty()) return std::nullopt;
    return detail::resolve_links(hooks[0] == '/' ? fs::path(hooks) : root / hooks);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tessel::export_
