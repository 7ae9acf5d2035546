// The fixed texts an agent reads about this server and the five MCP prompts:
// the server, lean and host instruction texts, the prompt records in offer
// order, and render_prompt, which turns a prompt's arguments into its text.
// Everything here is immutable and every function is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tessel::prompts {

// Standing instructions for the host side, a Markdown section of 23 lines
// ("## Tessel — your memory (standing instructions)" ... closing line), no final
// line feed. Exported only; nothing in the system reads it.
extern const std::string_view HOST_INSTRUCTIONS;
// The full server instructions: nine one-line paragraphs joined by "\n\n", in
// the order the instructions renderer gates them.
extern const std::string_view SERVER_INSTRUCTIONS;
// The instructions of a lean connection: one paragraph, no line feed.
extern const std::string_view SERVER_INSTRUCTIONS_LEAN;

// One argument of a prompt. `required` is listing metadata only: nothing checks it.
struct PromptArg {
  std::string name;
  std::string description;
  bool required = false;

  bool operator==(const PromptArg&) const = default;
};

// Turns an argument map (a JSON object, or anything else, read as empty) into
// the prompt's text.
using Renderer = std::string (*)(const Json& args);

// One MCP prompt: its name, the description shown to the host, its renderer and
// its arguments.
struct Prompt {
  std::string name;
  std::string description;
  Renderer render = nullptr;
  std::vector<PromptArg> arguments;

  bool operator==(const Prompt&) const = default;
};

// The five prompts in offer order: tessel_memory_setup, tessel_new_page,
// tessel_dashboard, tessel_save_skill, tessel_meeting_notes.
const std::vector<Prompt>& PROMPTS();

// The text of the prompt called `name` (matched exactly) for `arguments`, an
// argument map or null; a value that counts as false is read as an empty map.
// Required arguments are not enforced: a missing one gets its default phrase.
// An unknown name raises LookupError: "unknown prompt 'bogus'; known:
// ['tessel_dashboard', 'tessel_meeting_notes', 'tessel_memory_setup',
// 'tessel_new_page', 'tessel_save_skill']".
// render_prompt("tessel_dashboard", {{"topic", "Q3"}}) starts
// "Build a LIVE dashboard in Tessel for: Q3.\n\nThis should be a canvas of cards, ...".
std::string render_prompt(std::string_view name, const Json& arguments = nullptr);

}  // namespace tessel::prompts
