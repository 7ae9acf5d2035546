// tessel-mcp: the MCP server of Tessel on stdio. Probes the engine, reads the
// standing docs, builds the server of this connection and serves the host until
// it closes the connection.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/capabilities.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "doctools/doctools.hpp"
#include "engine/http_client.hpp"
#include "export/export.hpp"
#include "launcher/export_check.hpp"
#include "launcher/startup.hpp"
#include "mcp/mcp.hpp"
#include "refresh/refresh.hpp"
#include "server/server.hpp"
#include "synctools/synctools.hpp"
#include "tools/tools.hpp"

namespace {

using namespace tessel;

constexpr const char* DEFAULT_ENGINE_URL = "http://127.0.0.1:4319";
constexpr const char* API_KEY_ENV = "TESSEL_API_KEY";
constexpr const char* DOCS_CANVAS_ENV = "TESSEL_DOCS_CANVAS";
// Every environment variable the program reads.
constexpr const char* ENVIRONMENT_HELP =
    "Environment:\n"
    "  TESSEL_API_KEY      API key of the Tessel engine\n"
    "  TESSEL_DOCS_CANVAS  default of --docs-canvas\n"
    "  TESSEL_EXPORT_ROOT  repository root that the repository-sync tools and --export-check\n"
    "                      work in; unset, those tools are hidden\n"
    "  TESSEL_EXPORT_GIT   1, true, yes or on: commit exported files with git\n"
    "  TESSEL_EXPORT_DIR   folder under the export root for the docs (default docs/agent)\n"
    "\n"
    "Bad options are reported on stderr with exit status 2.";

struct Options {
  std::string profile = "full";
  bool readonly = false;
  bool strict = false;
  int tool_concurrency = runtime::DEFAULT_TOOL_CONCURRENCY;
  std::string name = "tessel";
  std::string engine_url = DEFAULT_ENGINE_URL;
  std::string docs_canvas = std::string(refresh::DEFAULT_DOCS_CANVAS);
  bool manifest = false;
  bool instructions = false;
  bool export_check = false;
};

// The scheme, host and port of the engine URL, without its path.
std::string origin_of(const std::string& url) {
  return url.substr(0, url.find('/', std::string_view("http://").size()));
}

std::string api_key() {
  const char* key = std::getenv(API_KEY_ENV);
  return key ? key : "";
}

// The absent set this launcher adds on its own: the repository-sync tools when
// repository export is off.
NameSet local_absent(const std::optional<synctools::SyncSettings>& sync) {
  return sync ? NameSet{} : synctools::SYNC_TOOLS();
}

refresh::StandingDocs read_standing(const Options& o, const std::string& key,
                                    std::chrono::steady_clock::time_point deadline) {
  // The scan gets what is left of the start-up time, and no request outlives it.
  const double left = std::max(
      0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
  const double phase = launcher::STARTUP_SECONDS;
  engine::HttpClient docs(o.engine_url, key,
                          {.connect_timeout = phase,
                           .write_timeout = phase,
                           .read_timeout = phase,
                           .deadline = deadline,
                           .canvas = o.docs_canvas});
  return doctools::read_standing(docs, {.budget_seconds = left});
}

// Standing docs reach the instructions only where tessel_docs_refresh is shown.
bool shows_docs_refresh(const Options& o, const NameSet& absent) {
  const std::string base = o.profile == "compact" ? "full" : o.profile;
  for (const tools::Tool* t :
       tools::visible_tools({.readonly = o.readonly, .profile = base, .absent = absent})) {
    if (t->name == "tessel_docs_refresh") return true;
  }
  return false;
}

// Reports a bad command line; its exit status.
int bad_option(const std::string& message) {
  std::fprintf(stderr, "tessel-mcp: %s\nRun 'tessel-mcp --help' for the options.\n",
               message.c_str());
  return 2;
}

int serve(const Options& o) {
  const std::string key = api_key();
  engine::HttpClient client(o.engine_url, key,
                            {.docs_canvas = o.docs_canvas,
                             .max_idle = static_cast<std::size_t>(std::max(1, o.tool_concurrency)),
                             .kept_results = server::result_keeping(o.profile)});
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(launcher::STARTUP_SECONDS));
  engine::HttpClient probe_client(
      o.engine_url, key,
      {.connect_timeout = 2.0, .write_timeout = 5.0, .read_timeout = 5.0, .deadline = deadline});
  launcher::KeyLookupWitness witness(probe_client, origin_of(o.engine_url));
  const capabilities::Capabilities caps = capabilities::resolve(witness);

  const std::optional<synctools::SyncSettings> sync = synctools::sync_settings();
  NameSet absent = caps.absent();
  absent.merge(local_absent(sync));
  std::optional<refresh::StandingDocs> standing;
  const bool docs = shows_docs_refresh(o, absent);
  if (docs) standing = read_standing(o, key, deadline);

  const mcp::Server server =
      server::build_server(client, {.name = o.name,
                                    .readonly = o.readonly,
                                    .strict = o.strict,
                                    .tool_concurrency = o.tool_concurrency,
                                    .profile = o.profile,
                                    .absent = absent,
                                    .key = caps.key(),
                                    .standing = standing,
                                    .docs = {.enabled = docs, .canvas = o.docs_canvas},
                                    .sync = sync});
  std::fprintf(stderr, "tessel-mcp %s · profile %s%s · %s\n", TESSEL_VERSION, o.profile.c_str(),
               o.readonly ? " (read-only)" : "", caps.banner().c_str());
  if (witness.fail_open()) std::fprintf(stderr, "%s\n", witness.fail_open()->c_str());
  synctools::warn_at_start(sync, std::cerr);
  return mcp::run_stdio(server);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "tessel-mcp: the MCP server that lets AI agents use Tessel as their memory and "
      "workspace. Speaks MCP on stdin/stdout; the API key is read from the environment "
      "variable TESSEL_API_KEY."};
  app.set_version_flag("--version", std::string("tessel-mcp ") + TESSEL_VERSION);
  app.add_option("--profile", o.profile, "Tool profile: full, lean or compact")
      ->check(CLI::IsMember({"full", "lean", "compact"}))
      ->capture_default_str();
  app.add_flag("--readonly", o.readonly, "Hide every tool that writes, and offer no prompts");
  app.add_flag("--strict", o.strict, "Ask the engine to apply its strict checks to every tool run");
  app.add_option("--tool-concurrency", o.tool_concurrency,
                 "Most tool calls that run at once (values below 1 mean 1)")
      ->capture_default_str();
  app.add_option("--name", o.name, "Server name announced to the host")->capture_default_str();
  app.add_option("--engine-url", o.engine_url, "Base URL of the Tessel engine")
      ->capture_default_str();
  app.add_option("--docs-canvas", o.docs_canvas, "Canvas that holds the agent docs")
      ->envname(DOCS_CANVAS_ENV)
      ->capture_default_str();
  app.footer(ENVIRONMENT_HELP);
  auto* manifest =
      app.add_flag("--manifest", o.manifest, "Print the tool manifest as JSON and exit");
  auto* instructions =
      app.add_flag("--instructions", o.instructions, "Print the instructions text and exit");
  auto* check = app.add_flag(
      "--export-check", o.export_check,
      "Compare the exported repository (TESSEL_EXPORT_ROOT) with the engine and exit: 0 clean, "
      "1 drifted, 3 not configured or unusable (no root folder, no readable manifest), 4 engine "
      "unreachable or failing");
  manifest->excludes(instructions)->excludes(check);
  instructions->excludes(check);

  // CLI11 reads "--name=" as "--name" followed by the next argument as its value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      return bad_option(std::string(arg.substr(0, arg.size() - 1)) +
                        ": a value is required after '='");
    }
  }
  // A blank setting is no setting, as for the other variables.
  if (const char* canvas = std::getenv(DOCS_CANVAS_ENV); canvas && core::is_blank(canvas)) {
    ::unsetenv(DOCS_CANVAS_ENV);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return bad_option(e.what());
  }
  if (core::is_blank(o.docs_canvas)) return bad_option("--docs-canvas: the canvas name is blank");
  core::add_secret(api_key());  // no text this process shows or logs may carry it

  try {
    engine::HttpClient(o.engine_url, "");  // refuses a malformed --engine-url up front
  } catch (const ValueError& e) {
    std::fprintf(stderr, "tessel-mcp: --engine-url: %s\n", e.what());
    return 2;
  }

  try {
    if (o.manifest) {
      const Json m = server::tool_manifest({.readonly = o.readonly,
                                            .profile = o.profile,
                                            .absent = local_absent(synctools::sync_settings())});
      std::cout << core::json_text(m) << '\n';
      return 0;
    }
    if (o.instructions) {
      std::cout << server::instructions_for({.readonly = o.readonly,
                                             .profile = o.profile,
                                             .absent = local_absent(synctools::sync_settings())})
                << '\n';
      return 0;
    }
    if (o.export_check) {
      const std::string key = api_key();
      core::add_secret(key);  // engine texts in the check's lines never show it
      try {
        engine::HttpClient client(o.engine_url, key);
        return launcher::export_check(client, std::cerr);
      } catch (const std::exception& e) {
        // Exit 1 means drift; a check that cannot run is unusable.
        std::fprintf(stderr, "tessel-mcp: --export-check: %s\n",
                     core::redact_secrets(e.what()).c_str());
        return launcher::EXPORT_UNUSABLE;
      }
    }
    return serve(o);
  } catch (const std::exception& e) {
    // Our messages never carry the key; the type tells the rest.
    std::fprintf(stderr, "tessel-mcp: %s (%s)\n", core::redact_secrets(e.what()).c_str(),
                 core::error_type_name(e).c_str());
    return 1;
  }
}
