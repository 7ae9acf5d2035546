/*
 * Reads tool-call arguments out of a JSON object, treating a null value like an absent key. The
 * readers ask given first, which is why they can dereference a second find without an end check. A
 * value of the wrong kind leaves as ToolInputError, so callers see either nothing or a text.
 */
#include "core/tool_args.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"

namespace tessel::core {

bool given(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
  if (!given(args, key)) return std::nullopt;
  const Json& value = *args.find(key);
  if (!value.is_string()) {
    throw ToolInputError(std::string(key) + " must be a text — pass it as a JSON string.");
  }
  return value.get<std::string>();
}

std::optional<std::string> canvas_arg(const Json& args, CanvasRule rule) {
  if (!given(args, "canvas")) return std::nullopt;
  const Json& value = *args.find("canvas");
  const bool docs = rule == CanvasRule::docs;
  // The type test must come first, since get_ref throws its own error on a non-string. Under pages
  // a blank text passes.
  if (!value.is_string() || (docs && is_blank(value.get_ref<const std::string&>()))) {
    throw ToolInputError(std::string("canvas must be the name of a canvas — omit it for the ") +
                         (docs ? "configured docs canvas." : "connection's default canvas."));
  }
  return value.get<std::string>();
}

std::string required_text(const Json& args, std::string_view tool, std::string_view key,
                          std::string_view remedy) {
  std::optional<std::string> value = text_arg(args, key);
  if (!value || is_blank(*value)) {
    throw ToolInputError(std::string(tool) + " needs " + std::string(key) + " — " +
                         std::string(remedy) + ".");
  }
  return std::move(*value);
}

}  // namespace tessel::core
