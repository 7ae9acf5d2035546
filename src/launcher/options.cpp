/*
 * Builds the settings of a run from built-in defaults, then two environment variables, then the
 * arguments, later ones winning. CLI11 writes most values straight into the fields they are bound
 * to; the profile name and the engine URL are read as text and converted once the parse has
 * succeeded. Help, version and refused options come back as an Exit value, so nothing is printed
 * here.
 */
#include "launcher/options.hpp"

#include <CLI/CLI.hpp>
#include <sstream>
#include <string_view>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace tessel::launcher {
namespace {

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

Exit bad_option(const std::string& message) {
  return {.status = 2,
          .err = "tessel-mcp: " + message + "\nRun 'tessel-mcp --help' for the options.\n"};
}

}  // namespace

std::variant<Options, Exit> parse_command_line(const std::vector<std::string>& args,
                                               const export_::Env& env) {
  Options o;
  // A blank variable counts as unset and leaves the built-in canvas name in place, whereas a blank
  // --docs-canvas is refused further down. This has to come before the options are declared, since
  // capture_default_str() copies the value of that moment into the help text.
  if (const auto canvas = env(DOCS_CANVAS_ENV); canvas && !core::is_blank(*canvas)) {
    o.docs_canvas = *canvas;
  }
  o.api_key = env(API_KEY_ENV).value_or("");

  CLI::App app{
      "tessel-mcp: the MCP server that lets AI agents use Tessel as their memory and "
      "workspace. Speaks MCP on stdin/stdout; the API key is read from the environment "
      "variable TESSEL_API_KEY."};
  app.set_version_flag("--version", std::string("tessel-mcp ") + TESSEL_VERSION);
  // CLI11 fills this string instead of the enum; IsMember limits it to PROFILE_NAMES, so
  // parse_profile() gets a listed name after the parse.
  std::string profile(core::profile_name(o.profile));
  app.add_option("--profile", profile, "Tool profile: full, lean or compact")
      ->check(CLI::IsMember(
          std::vector<std::string>(core::PROFILE_NAMES.begin(), core::PROFILE_NAMES.end())))
      ->capture_default_str();
  app.add_flag("--readonly", o.readonly, "Hide every tool that writes, and offer no prompts");
  app.add_flag("--strict", o.strict, "Ask the engine to apply its strict checks to every tool run");
  app.add_option("--tool-concurrency", o.tool_concurrency,
                 "Most tool calls that run at once (values below 1 mean 1)")
      ->capture_default_str();
  app.add_option("--name", o.name, "Server name announced to the host")->capture_default_str();
  app.add_option("--engine-url", o.engine_url, "Base URL of the Tessel engine")
      ->capture_default_str();
  app.add_option("--docs-canvas", o.docs_canvas,
                 "Canvas that holds the agent docs (TESSEL_DOCS_CANVAS sets the default)")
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
  // An exclusion in CLI11 holds in both directions, so these three calls cover each pair of the
  // three modes.
  manifest->excludes(instructions)->excludes(check);
  instructions->excludes(check);

  // CLI11 reads "--name=" as "--name" followed by the next argument as its value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    // Only a first "=" in last place counts: "--name=" has it at 6 with size 7 and is refused,
    // while "--name=a=" also finds 6 but has size 9 and passes.
    if (arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      return bad_option(std::string(arg.substr(0, arg.size() - 1)) +
                        ": a value is required after '='");
    }
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // CLI::Success derives from CLI::ParseError, so its handler has to stand first; otherwise --help
  // would end as a bad option.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success& e) {  // --help or --version
    std::ostringstream out, err;
    // Braced initializers are evaluated left to right, so app.exit() has filled both streams
    // before they are read.
    return Exit{.status = app.exit(e, out, err), .out = out.str(), .err = err.str()};
  } catch (const CLI::ParseError& e) {
    return bad_option(e.what());
  }
  o.profile = core::parse_profile(profile);
  if (core::is_blank(o.docs_canvas)) return bad_option("--docs-canvas: the canvas name is blank");
  // Checked in every mode, so a malformed engine URL also ends a --manifest run.
  try {
    o.engine = engine::parse_base_url(o.engine_url);
  } catch (const ValueError& e) {
    return Exit{.status = 2, .err = std::string("tessel-mcp: --engine-url: ") + e.what() + "\n"};
  }
  return o;
}

}  // namespace tessel::launcher
