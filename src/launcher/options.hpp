// The command line of tessel-mcp: its options and the parser that reads them,
// with the environment it is given, into the settings of one run or into the
// exit of a run that ends at once (--help, --version, a bad option).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/profile.hpp"
#include "engine/http_client.hpp"
#include "export/export.hpp"
#include "refresh/refresh.hpp"
#include "server/server.hpp"

namespace tessel::launcher {

inline constexpr std::string_view DEFAULT_ENGINE_URL = "http://127.0.0.1:4319";

// The settings of one run.
struct Options {
  core::Profile profile = core::Profile::full;
  bool readonly = false;
  bool strict = false;
  int tool_concurrency = server::DEFAULT_TOOL_CONCURRENCY;
  std::string name = "tessel";
  std::string engine_url = std::string(DEFAULT_ENGINE_URL);
  engine::BaseUrl engine = {};  // engine_url taken apart
  std::string docs_canvas = std::string(refresh::DEFAULT_DOCS_CANVAS);
  std::string api_key = {};  // TESSEL_API_KEY; "" when unset
  bool manifest = false;
  bool instructions = false;
  bool export_check = false;

  bool operator==(const Options&) const = default;
};

// A run that ends before it starts: its exit status and what it writes to
// stdout and stderr.
struct Exit {
  int status = 0;
  std::string out = {};
  std::string err = {};

  bool operator==(const Exit&) const = default;
};

// Reads the command line (args[0] is the program) with `env` for TESSEL_API_KEY
// and TESSEL_DOCS_CANVAS (the default of --docs-canvas; a blank one is no
// setting). --help and --version give status 0 and their text on `out`. A bad
// command line gives status 2 and, on `err`, "tessel-mcp: <what is wrong>\nRun
// 'tessel-mcp --help' for the options.\n", or for an engine URL that
// engine::parse_base_url refuses "tessel-mcp: --engine-url: <its reason>\n". An
// option written "--name=" with nothing after the "=" is refused, not read with
// the next argument as its value.
std::variant<Options, Exit> parse_command_line(const std::vector<std::string>& args,
                                               const export_::Env& env);

}  // namespace tessel::launcher
