// Arbitrary bytes into the line framing and the dispatch of one connection.
// Every answer must be one line of ASCII JSON-RPC; every call must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/session.hpp"

using namespace tessel;

namespace {

const mcp::Server& server() {
  static const mcp::Server instance = [] {
    mcp::Server s("fuzz", {.instructions = "Fuzz \u00e9.", .version = "1"});
    s.list_tools(std::vector<mcp::Tool>{{.name = "echo"}});
    s.list_prompts(std::vector<mcp::Prompt>{{.name = "p"}});
    s.get_prompt([](const std::string& name, const std::optional<Json>& args) {
      if (name != "p") throw mcp::InvalidParams("unknown prompt");
      return mcp::GetPromptResult{.messages = {{.content = {.text = args ? args->dump() : ""}}}};
    });
    s.call_tool([](const std::string& name,
                   const std::optional<Json>& args) -> mcp::CallToolAnswer {
      if (name == "throw") throw std::runtime_error("x");
      // Its arguments as a JSON result, written escaped into the answer line.
      if (name == "json") return mcp::JsonResult{.value = {{"json", args ? *args : Json()}}};
      return std::vector<mcp::TextContent>{{.text = "tool " + name + (args ? args->dump() : "")}};
    });
    return s;
  }();
  return instance;
}

// The results here are small, so every answer comes as one whole line.
bool check(std::string_view line, bool line_ends) {
  if (!line_ends) std::abort();
  for (const char c : line)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') std::abort();
  const auto msg = core::try_parse_json(line);
  if (!msg || !msg->is_object() || msg->value("jsonrpc", "") != "2.0") std::abort();
  // A JSON result's text is JSON text itself.
  const auto result = msg->find("result");
  if (result != msg->end() && result->is_object() && result->contains("content")) {
    const auto& text = (*result)["content"][0]["text"].get_ref<const std::string&>();
    if (text.starts_with('{') && !core::try_parse_json(text)) std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so lines get split at varied places.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  mcp::CallRunner calls(server().handlers().call_slots, check);
  mcp::Session session(server(), calls);
  mcp::LineReader reader(512);
  std::vector<mcp::Line> lines;
  const auto dispatch = [&](const mcp::Line& line) {
    if (line.overlong)
      session.handle_overlong(512);
    else
      session.handle_line(line.text);
  };
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, chunk);
    bytes.remove_prefix(piece.size());
    lines.clear();
    reader.feed(piece, lines);
    for (const auto& line : lines) dispatch(line);
  }
  if (auto last = reader.finish()) dispatch(*last);
  if (calls.close(std::chrono::seconds(10)) != 0) std::abort();
  return 0;
}
