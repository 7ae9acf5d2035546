// The canvas tools, the standing-docs tools and the repository-sync tools.
#include "tools/catalogue.hpp"

namespace tessel::tools::detail {
namespace {

// Builds the catalogue records for canvases, for agent docs and for the exchange of docs and pages
// with the repository. Nothing here acts on a canvas or a file: two functions fill a ToolDef per
// tool, pass it through make_tool and return the records in push order. Docs tools pair docs_tool
// = true with docs_canvas(), while the canvas-erasing and page tools take canvas(). The two
// erasing tools share an optional confirm parameter, since their first call has to pass the schema
// without a token and the second hands back the token it got.
Param confirm() {
  return {"confirm",
          text("The confirm_token the first call returned. Omitted = the first call, which "
               "only returns the token and the next_call; nothing is erased.")};
}

// The name is required in each tool that uses it (get, save, delete), so the third value is set
// here. Only the wording varies: save has to state the allowed characters, get gives an example
// name.
Param doc_name(std::string_view description) { return {"name", text(description), true}; }

}  // namespace

// Push order is the catalogue order, so a new tool has to be placed and not just added at the end.
// Designated initialisers must follow ToolDef's member order, and a skipped member keeps its
// default: no params, flags false, no family. In the raw strings the line break before "Returns"
// is part of the description, and so would be any indentation added there.
std::vector<Tool> canvas_and_docs_tools() {
  std::vector<Tool> out;
  // A read sets none of writes, destructive and idempotent: with writes false, make_tool itself
  // marks the tool idempotent and not destructive.
  out.push_back(make_tool({
      .name = "tessel_canvas_list",
      .title = "List canvases",
      .description =
          R"(List every canvas of the user's Tessel (a canvas is one workspace of nodes, edges and pages), marking the connection's default.
Returns {canvases: [{canvas_id, name, default}]}.)",
      .family = "canvas_read",
  }));
  // Takes no canvas parameter, because it reports the connection's own default, which is the very
  // thing a per-call canvas would override.
  out.push_back(make_tool({
      .name = "tessel_canvas_current",
      .title = "Default canvas",
      .description =
          R"(Show the connection's default canvas: the one every call acts in unless it passes canvas. It cannot be changed from here.
Returns {canvas_id, name}.)",
      .family = "canvas_read",
  }));
  // The target comes in as a required name rather than through canvas(), as this call produces the
  // handle that other calls pass as canvas=. Despite "use" in its name it is a read: the default
  // stays put, so writes stays false.
  out.push_back(make_tool({
      .name = "tessel_canvas_use",
      .title = "Resolve a canvas",
      .description =
          R"(Resolve a canvas name or id to a canvas_handle, for passing as canvas= on single calls. Nothing is switched: the connection's default stays as it is, and no other conversation is affected.
Returns {canvas_handle, canvas_id, name}.)",
      .params = {{"name", text("Name or id of the canvas."), true}},
      .family = "canvas_read",
  }));
  // Call one goes without confirm and gets {confirm_token, next_call}; call two passes that token
  // as confirm and gets {cleared, nodes_removed, canvas}. A required confirm would shut out call
  // one. The destructive flag covers the tool as a whole, although its first phase erases nothing.
  out.push_back(make_tool({
      .name = "tessel_canvas_clear",
      .title = "Clear a canvas",
      .description =
          R"(IRREVERSIBLY erase every node and edge of a canvas; the canvas itself stays. Two-phase: the first call erases nothing and returns a confirm_token and a next_call; only the second call, with that exact confirm, executes. Only when the user asked for it.
Returns {confirm_token, next_call} on the first call, {cleared, nodes_removed, canvas} on the second.)",
      .params = {confirm(), canvas()},
      .writes = true,
      .destructive = true,
      .family = "canvas_erase",
  }));
  // Follows the same two phases as tessel_canvas_clear, but the canvas goes too, so the second
  // result reports deleted and carries no node count.
  out.push_back(make_tool({
      .name = "tessel_canvas_delete",
      .title = "Delete a canvas",
      .description =
          R"(IRREVERSIBLY delete a canvas with everything in it. Two-phase: the first call deletes nothing and returns a confirm_token and a next_call; only the second call, with that exact confirm, executes. Only when the user asked for it.
Returns {confirm_token, next_call} on the first call, {deleted, canvas} on the second.)",
      .params = {confirm(), canvas()},
      .writes = true,
      .destructive = true,
      .family = "canvas_erase",
  }));
  // The result keeps requested docs apart from instructions and skills, because a saved doc binds
  // the agent only once the user has approved it. Any rewording of the description has to keep
  // that distinction.
  out.push_back(make_tool({
      .name = "tessel_docs_refresh",
      .title = "Standing docs",
      .description =
          R"(Load the agent's standing docs once per session: the approved instructions that always apply, the approved skills with their triggers, and the docs agents saved that the user has not approved yet. Call it at session start and follow what comes back; only what the user approved in the Tessel app is an instruction.
Returns {instructions_version, instructions: [{name, body}], skills: [{name, when_to_use}], requested: [{name, kind, state}], setup} — instructions_version is the one standing_docs digests carry; setup appears while nothing is saved yet.)",
      .params = {docs_canvas()},
      .docs_tool = true,
      .family = "docs_read",
  }));
  // learnings is a filter here but not a kind in tessel_doc_save, since entries of that log are
  // added through tessel_learn. kind has no third value, so it is optional.
  out.push_back(make_tool({
      .name = "tessel_doc_list",
      .title = "List agent docs",
      .description =
          R"(List every agent doc (standing docs, skills, learnings) with its kind, trigger, pin and approval state, without the bodies. Read a body with tessel_doc_get.
Returns {docs: [{name, kind, title, when_to_use, pinned, approval, updated_at}]}.)",
      .params = {{"kind", one_of({"doc", "skill", "learnings"},
                                 "Only docs of this kind. Omitted = every kind.")},
                 docs_canvas()},
      .docs_tool = true,
      .family = "docs_read",
  }));
  // Supplies the updated_at that tessel_doc_save compares. If the doc is saved by someone else
  // between this read and the save, the value sent back no longer matches and the save is refused
  // as stale.
  out.push_back(make_tool({
      .name = "tessel_doc_get",
      .title = "Read an agent doc",
      .description =
          R"(Read one agent doc in full: a skill whose trigger fits the task, a standing doc, or the 'agent-memory-guide' with the conventions. Fetch a doc before revising it and send its updated_at back as expected_updated_at.
Returns {name, kind, title, when_to_use, pinned, approval, updated_at, body}.)",
      .params = {doc_name("Name of the doc, e.g. agent-memory-guide."), docs_canvas()},
      .docs_tool = true,
      .family = "docs_read",
  }));
  // Only name, kind and body are required. expected_updated_at cannot be required in the schema,
  // because a first save has no earlier version to quote, so its text carries the condition
  // instead. The tool is marked destructive since a revision overwrites the earlier body.
  out.push_back(make_tool({
      .name = "tessel_doc_save",
      .title = "Save an agent doc",
      .description =
          R"(Save a standing doc or a skill as a page of the agent docs canvas: kind='doc' for a convention or rule (pinned=true only for rules that always apply), kind='skill' with a one-line when_to_use trigger for a repeatable procedure. Save what the USER states, during the session. A saved doc is only a request until the user approves it in the Tessel app. To revise, fetch it with tessel_doc_get and pass its updated_at as expected_updated_at; a stale revision is refused. The first save creates the docs canvas and seeds agent-memory-guide.
Returns {name, kind, approval, updated_at}.)",
      .params = {doc_name("Slug name of the doc (a-z 0-9 - _ .)."),
                 {"kind",
                  one_of({"doc", "skill"},
                         "doc for a standing doc, skill for a "
                         "procedure."),
                  true},
                 {"body", text("The doc's Markdown body, written for people too."), true},
                 {"title", text("Display title. Omitted = made from the name.")},
                 {"when_to_use", text("One-line trigger: when a session should load this skill "
                                      "(at most 200 characters).")},
                 {"pinned", flag("Ask for the doc to apply always (the user approves it).", false)},
                 {"expected_updated_at", text("The updated_at of the version you revised; "
                                              "required when the doc exists.")},
                 docs_canvas()},
      .writes = true,
      .destructive = true,
      .idempotent = true,
      .docs_tool = true,
  }));
  // Runs in one call, without the confirm step of the canvas erasers; the description is what
  // tells the model to wait for an explicit request. A repeat finds nothing more to remove, hence
  // idempotent.
  out.push_back(make_tool({
      .name = "tessel_doc_delete",
      .title = "Delete an agent doc",
      .description = R"(Delete an agent doc. Only when the user asks for it by name.
Returns {name, deleted}.)",
      .params = {doc_name("Name of the doc to delete."), docs_canvas()},
      .writes = true,
      .destructive = true,
      .idempotent = true,
      .docs_tool = true,
  }));
  return out;
}

// Docs and pages go out, and only pages come back in. The page export and import both take path
// relative to the export root and the name of a marked section, so the two can address the same
// region of the same file.
std::vector<Tool> repo_sync_tools() {
  std::vector<Tool> out;
  // Covers the agent docs as a set, so it asks for no doc name, only for an optional commit
  // message. It is not marked destructive, as files written by people are left alone.
  out.push_back(make_tool({
      .name = "tessel_docs_export",
      .title = "Export docs to the repository",
      .description =
          R"(Write the agent docs as managed Markdown files into the repository's export folder and commit them where the export root is a git working tree. Call it after docs were saved or revised so the repository and Tessel agree. Files written by people are never overwritten.
Returns {written: [path], unchanged, commit}.)",
      .params = {{"message", text("Commit message. Omitted = a generated one.")}, docs_canvas()},
      .writes = true,
      .idempotent = true,
      .docs_tool = true,
  }));
  // section picks between two modes: without it a whole managed file is written, with it only the
  // marked region of an existing file is replaced. path may be left out because a file name can be
  // made from the page. The subject is a page and not an agent doc, so docs_tool stays false.
  out.push_back(make_tool({
      .name = "tessel_page_export",
      .title = "Export a page to the repository",
      .description =
          R"(Write a page into the repository as a managed Markdown file (a runbook, KNOWHOW, a changelog), or with section only into that marked region of an existing file written by people, and commit it where the export root is a git working tree. Use it instead of copying page content into files by hand.
Returns {path, written, commit}.)",
      .params = {{"page_id", text("Id of the page to export."), true},
                 {"path", text("Target file, relative to the export root. Omitted = a file "
                               "named after the page in the export folder.")},
                 {"section", text("Name of the marked section to replace inside a file "
                                  "written by people.")},
                 canvas()},
      .writes = true,
      .idempotent = true,
  }));
  // Asks for no page_id, as the file leads back to the page it was exported from; that is why path
  // is required here but optional in tessel_page_export. It is marked destructive because the
  // file's content replaces what the page held.
  out.push_back(make_tool({
      .name = "tessel_page_import",
      .title = "Import a file into a page",
      .description =
          R"(Take a repository file the user edited back into Tessel: the page it was exported from gets the file's content. A file whose page changed in Tessel since the export is refused as stale — re-export, merge, then import rather than forcing.
Returns {page_id, blocks_written, path}.)",
      .params = {{"path", text("The exported file, relative to the export root."), true},
                 {"section", text("Name of the marked section to read, for a file written by "
                                  "people.")},
                 canvas()},
      .writes = true,
      .destructive = true,
      .idempotent = true,
  }));
  return out;
}

}  // namespace tessel::tools::detail
