// The handshake text: the standing instructions appended to the server instructions.
#include "core/format.hpp"
#include "core/text.hpp"
#include "core/tool_names.hpp"
#include "refresh/internal.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {

// Assembles the handshake from parts joined by blank lines: the posture block if asked for, then
// one ending picked by early returns, which is the failure sentence, the unreported note, the
// no-approvals sentence or the instructions section. Each path ends in a single call of done,
// which appends the last part and joins them all. sp renames tools in fixed wording; doc names,
// bodies and triggers do not pass through it.
std::string handshake_text(const std::optional<std::vector<DocInfo>>& docs,
                           const HandshakeOptions& options) {
  const auto sp = [&](std::string_view text) {
    if (!options.display) return std::string(text);
    return core::replace_tool_names(
        text, [&](std::string_view name) { return options.display(std::string(name)); });
  };
  std::vector<std::string> parts;
  if (options.tessel_first) {
    parts.push_back(sp(std::string(detail::POSTURE_HEADER) + std::string(TESSEL_FIRST_BODY)));
  }
  const auto done = [&](std::string last) {
    parts.push_back(std::move(last));
    return core::join(parts, "\n\n");
  };
  if (!docs) return done(sp(detail::startup_failure_sentence(options.error)));

  const std::vector<DocInfo> visible = visible_docs(*docs);
  // One doc of unknown approval withholds the approved ones too.
  if (!visible.empty() && !approvals_reported(visible)) return done(std::string(UNREPORTED_NOTE));
  std::vector<const DocInfo*> approved, skills;
  for (const DocInfo& d : visible) {
    if (!is_instruction(d)) continue;
    (d.kind == "skill" ? skills : approved).push_back(&d);
  }
  if (approved.empty() && skills.empty()) {
    return done(std::string(detail::NO_APPROVALS_SENTENCE));
  }

  const std::string head = detail::instructions_header(instructions_version(visible));
  std::vector<std::string> section = {head};
  // Each shown entry costs its length plus the "\n\n" before it.
  auto left = options.cap_chars - static_cast<std::int64_t>(core::cp_len(head));
  std::vector<std::string> skipped;
  for (const DocInfo* d : approved) {
    std::string chunk = "## " + d->name + "\n" + core::strip(d->body);
    const auto cost = static_cast<std::int64_t>(core::cp_len(chunk)) + 2;
    // A doc that does not fit is skipped without ending the loop, so a shorter one after it may
    // still go in: with 100 left, a cost of 120 is skipped and a following 60 is shown, leaving
    // 40. left is signed because a header longer than the cap starts it below zero, and then no
    // doc fits.
    if (cost <= left) {
      section.push_back(std::move(chunk));
      left -= cost;
    } else {
      skipped.push_back(d->name);
    }
  }
  // Neither this sentence nor the skills block is charged to left, so the section can exceed
  // cap_chars.
  if (!skipped.empty()) section.push_back(detail::cut_sentence(options.cap_chars, skipped, sp));
  if (!skills.empty()) {
    std::string block = sp(detail::SKILLS_HEADER);
    for (const DocInfo* d : skills) block += "\n- " + d->name + ": " + one_liner(*d);
    section.push_back(std::move(block));
  }
  return done(core::join(section, "\n\n"));
}

}  // namespace tessel::refresh
