// The secrets of this process (the engine API key), kept so that no text it
// shows, logs or returns can carry them: engine texts pass through
// redact_secrets before they reach the agent, stderr or a file.
#pragma once

#include <string>
#include <string_view>

namespace tessel::core {

// The text every secret value is replaced with.
inline constexpr std::string_view REDACTED = "<redacted>";

// Registers a secret value; an empty one is ignored. Thread-safe.
void add_secret(std::string value);

// The text with every occurrence of every registered secret replaced by
// REDACTED (the longest secret first). Thread-safe; cheap when none is registered.
// With "tsk_abc" registered: redact_secrets("key tsk_abc!") == "key <redacted>!"
std::string redact_secrets(std::string_view text);

}  // namespace tessel::core
