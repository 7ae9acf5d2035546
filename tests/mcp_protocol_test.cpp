// The protocol records' JSON forms and annotations read from a mapping.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "mcp/protocol.hpp"

namespace tessel::mcp {
namespace {

// Turns a JSON mapping into a ToolAnnotations record and back, and writes tool answers as JSON,
// comparing exact values and text. Reading goes through tool_annotations(), which sorts entries
// into typed fields and extra or throws TypeError. Writing goes through to_json() and
// core::json_text(), so field order and spacing are part of what is checked.
TEST(ToolAnnotations, ReadsEveryEntryOfTheMapping) {
  // The keys are deliberately out of order, and "custom" matches no field of the record, so it has
  // to end up in extra.
  const Json mapping = {{"openWorldHint", false},  {"title", "Pages"},
                        {"readOnlyHint", true},    {"custom", 3},
                        {"destructiveHint", true}, {"idempotentHint", false}};
  const ToolAnnotations a = tool_annotations(mapping);
  EXPECT_EQ(a, (ToolAnnotations{.title = "Pages",
                                .readOnlyHint = true,
                                .destructiveHint = true,
                                .idempotentHint = false,
                                .openWorldHint = false,
                                .extra = {{"custom", 3}}}));
  // The text follows the record's own order, title first and extra entries last, although the
  // mapping began with openWorldHint.
  EXPECT_EQ(core::json_text(to_json(a)),
            R"({"title": "Pages", "readOnlyHint": true, "destructiveHint": true, )"
            R"("idempotentHint": false, "openWorldHint": false, "custom": 3})");
  // Entries that were not given are left out, not written as null or false.
  EXPECT_EQ(core::json_text(to_json(tool_annotations(Json::object()))), "{}");
}

TEST(ToolAnnotations, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string_view name;
    Json mapping;
    std::string message;
  };
  // A null hint is refused as a wrong type; it does not count as absent.
  const Case cases[] = {
      {"not an object", Json::array(), "tool annotations must be an object"},
      {"title not a text", {{"title", 1}}, "tool annotation title must be a text"},
      {"hint not a flag", {{"readOnlyHint", "yes"}}, "tool annotation readOnlyHint must be a flag"},
      {"null hint", {{"openWorldHint", nullptr}}, "tool annotation openWorldHint must be a flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      tool_annotations(c.mapping);
      // Reached only when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Records, CallToolAnswersTakeOneForm) {
  // A bare content list gets "isError": false on writing, so both alternatives give the same
  // object shape.
  const CallToolAnswer list = std::vector<TextContent>{{.text = "a"}};
  const CallToolAnswer error = CallToolResult{.content = {{.text = "e"}}, .isError = true};
  EXPECT_EQ(core::json_text(to_json(list)),
            R"({"content": [{"type": "text", "text": "a"}], "isError": false})");
  EXPECT_EQ(core::json_text(to_json(error)),
            R"({"content": [{"type": "text", "text": "e"}], "isError": true})");
}

}  // namespace
}  // namespace tessel::mcp
