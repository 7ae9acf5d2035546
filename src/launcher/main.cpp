// tessel-mcp: the MCP server of Tessel on stdio. Probes the engine, reads the
// standing docs, builds the server of this connection and serves the host until
// it closes the connection.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/secrets.hpp"
#include "engine/http_client.hpp"
#include "export/export.hpp"
#include "launcher/options.hpp"
#include "launcher/startup.hpp"
#include "mcp/mcp.hpp"
#include "server/server.hpp"
#include "synctools/synctools.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace tessel;

// Before anything is opened or written: a closed descriptor 0, 1 or 2 would go
// to the next file opened (an engine socket taken for stderr), so each gets
// /dev/null; and a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the process.
void settle_standard_descriptors() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, so this one: those below it are open.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// The absent set this launcher adds on its own: the repository-sync tools when
// repository export is off.
NameSet local_absent(const std::optional<synctools::SyncSettings>& sync) {
  return sync ? NameSet{} : synctools::SYNC_TOOLS();
}

// The allocator policy of this process, set here alone. Buffers of 1 MiB and
// more are mapped on their own and unmapped when freed: glibc otherwise raises
// that size to the largest block freed so far, and later big buffers land in
// the worker threads' arenas, whose free top it keeps. After a tool call whose
// answer took 1 MiB or more, the memory the call freed goes back to the
// system. Returns what serving runs after each tool call.
std::function<void(std::size_t)> set_allocator_policy() {
#if defined(__GLIBC__)
  constexpr int MAP_FROM = 1 << 20;
  constexpr std::size_t RELEASE_AFTER = std::size_t{1} << 20;
  mallopt(M_MMAP_THRESHOLD, MAP_FROM);
  return [](std::size_t answer_bytes) {
    if (answer_bytes >= RELEASE_AFTER) malloc_trim(0);
  };
#else
  return {};
#endif
}

int serve(const launcher::Options& o) {
  const std::function<void(std::size_t)> after_call = set_allocator_policy();
  const std::optional<synctools::SyncSettings> sync = synctools::sync_settings();
  const launcher::Startup start =
      launcher::start_up({.readonly = o.readonly,
                          .profile = o.profile,
                          .absent = local_absent(sync),
                          .origin = o.engine.origin,
                          .docs_canvas = o.docs_canvas,
                          .make_client = launcher::http_clients(o.engine_url, o.api_key)});

  engine::HttpClient client(o.engine_url, o.api_key,
                            {.docs_canvas = o.docs_canvas,
                             .max_idle = static_cast<std::size_t>(std::max(1, o.tool_concurrency)),
                             .kept_results = server::result_keeping(o.profile)});
  // Field by field: g++ 12 at -O3 takes the designated initializer of these options
  // for a read of an uninitialised string (a false -Wmaybe-uninitialized).
  server::ServerOptions settings;
  settings.name = o.name;
  settings.readonly = o.readonly;
  settings.strict = o.strict;
  settings.tool_concurrency = o.tool_concurrency;
  settings.profile = core::profile_name(o.profile);
  settings.absent = start.absent;
  settings.key = start.caps.key();
  settings.standing = start.standing;
  settings.docs.enabled = start.docs;
  settings.docs.canvas = o.docs_canvas;
  settings.sync = sync;
  const mcp::Server server = server::build_server(client, settings);
  std::fprintf(stderr, "tessel-mcp %s · profile %s%s · %s\n", TESSEL_VERSION,
               std::string(core::profile_name(o.profile)).c_str(), o.readonly ? " (read-only)" : "",
               start.caps.banner().c_str());
  if (start.fail_open) std::fprintf(stderr, "%s\n", start.fail_open->c_str());
  synctools::warn_at_start(sync, std::cerr);
  return mcp::run_stdio(server, {.after_call = after_call});
}

// Exit statuses of --export-check (2 stays the command line's own).
int check_status(synctools::CheckOutcome outcome) {
  switch (outcome) {
    case synctools::CheckOutcome::clean:
      return 0;
    case synctools::CheckOutcome::drifted:
      return 1;
    case synctools::CheckOutcome::unusable:
      return 3;
    case synctools::CheckOutcome::engine_failed:
      return 4;
  }
  return 3;
}

int export_check(const launcher::Options& o) {
  try {
    engine::HttpClient client(o.engine_url, o.api_key);
    const synctools::CheckReport report = synctools::export_check(client);
    for (const std::string& line : report.lines) std::cerr << line << '\n';
    return check_status(report.outcome);
  } catch (const std::exception& e) {
    // Exit 1 means drift; a check that cannot run is unusable.
    std::fprintf(stderr, "tessel-mcp: --export-check: %s\n",
                 core::redact_secrets(e.what()).c_str());
    return check_status(synctools::CheckOutcome::unusable);
  }
}

int run(const launcher::Options& o) {
  core::add_secret(o.api_key);  // no text this process shows or logs may carry it
  try {
    if (o.manifest) {
      const Json m = server::tool_manifest({.readonly = o.readonly,
                                            .profile = std::string(core::profile_name(o.profile)),
                                            .absent = local_absent(synctools::sync_settings())});
      std::cout << core::json_text(m) << '\n';
      return 0;
    }
    if (o.instructions) {
      std::cout << server::instructions_for({.readonly = o.readonly,
                                             .profile = std::string(core::profile_name(o.profile)),
                                             .absent = local_absent(synctools::sync_settings())})
                << '\n';
      return 0;
    }
    if (o.export_check) return export_check(o);
    return serve(o);
  } catch (const std::exception& e) {
    // Our messages never carry the key; the type tells the rest.
    std::fprintf(stderr, "tessel-mcp: %s (%s)\n", core::redact_secrets(e.what()).c_str(),
                 core::error_type_name(e).c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  settle_standard_descriptors();
  const std::vector<std::string> args(argv, argv + argc);
  const auto parsed = launcher::parse_command_line(args, export_::process_env());
  if (const auto* exit = std::get_if<launcher::Exit>(&parsed)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    return exit->status;
  }
  return run(std::get<launcher::Options>(parsed));
}
