// What the engine's answers say beyond their status: the missing-canvas signal.
#include <gtest/gtest.h>

#include "engine/engine.hpp"

namespace tessel::engine {
namespace {

TEST(CanvasMissing, OnlyTheExactSignalOnA404) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::string body;
    bool missing;
  };
  const Case cases[] = {
      {"the header, whatever the body", 404, {{"x-tessel-error", "canvas_not_found"}}, "{", true},
      {"the body's detail", 404, {}, R"({"detail": "canvas not found"})", true},
      {"a header value with a blank", 404, {{"X-Tessel-Error", " canvas_not_found"}}, "", false},
      {"a header value in other case", 404, {{"X-Tessel-Error", "Canvas_Not_Found"}}, "", false},
      {"a detail in other case", 404, {}, R"({"detail": "Canvas not found"})", false},
      {"a detail that is no text", 404, {}, R"({"detail": null})", false},
      {"a body that is no object", 404, {}, R"(["canvas not found"])", false},
      {"a missing page", 404, {}, R"({"detail": "page not found"})", false},
      {"the signal on another status",
       400,
       {{"X-Tessel-Error", "canvas_not_found"}},
       R"({"detail": "canvas not found"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canvas_missing(Response{.status = c.status, .headers = c.headers, .body = c.body}),
              c.missing);
  }
}

}  // namespace
}  // namespace tessel::engine
