// Reading the arguments of a local tool call (the doc tools, the sync tools), so
// that each fault of an argument is told in one wording everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tessel::core {

// True when the arguments hold key with a value other than null.
bool given(const Json& args, std::string_view key);

// A text argument: none when it is absent or null, the text as given otherwise
// (blank texts included). ToolInputError for any other value:
// "name must be a text — pass it as a JSON string."
std::optional<std::string> text_arg(const Json& args, std::string_view key);

// The rule a local tool reads its "canvas" argument by.
enum class CanvasRule {
  // The doc tools and the docs export: a canvas that holds the agent docs. None when absent
  // or null (the configured docs canvas); a text that is blank names no canvas and is
  // refused, as is any other value: "canvas must be the name of a canvas — omit it for the
  // configured docs canvas."
  docs,
  // The page export and import, as the page tools the engine runs take it: none when absent
  // or null (the connection's default canvas); any text as given, the empty text being the
  // home workspace; any other value refused: "canvas must be the name of a canvas — omit it
  // for the connection's default canvas."
  pages,
};

// The "canvas" argument of a local tool, read by rule; ToolInputError as the rule says.
std::optional<std::string> canvas_arg(const Json& args, CanvasRule rule);

// A text argument the call needs: ToolInputError when it is absent, null or
// blank, "<tool> needs <key> — <remedy>.", as in "tessel_doc_save needs body —
// pass the doc's Markdown text."; text_arg's refusal for any other value.
std::string required_text(const Json& args, std::string_view tool, std::string_view key,
                          std::string_view remedy);

}  // namespace tessel::core
