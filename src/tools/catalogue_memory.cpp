// The memory tools (asking, searching, remembering) and the graph tools.
#include "tools/catalogue.hpp"

namespace tessel::tools::detail {

// Builds the records for asking, searching and storing in the knowledge graph, and for walking and
// maintaining it. Each function fills a ToolDef per tool, lets make_tool turn it into a record and
// returns the records in push order, which is the catalogue order. The descriptions chain the
// tools: search and enumerate yield node_id and node_type, and the neighbourhood, subgraph,
// backlinks and enrich tools take that pair through node_id() and node_type(). Reads leave the
// write flags alone, since make_tool settles idempotent and destructive for them.
std::vector<Tool> memory_tools() {
  std::vector<Tool> out;
  // Hands back a finished answer, where tessel_context gives the passages and tessel_search the
  // ranked hits. The text names both so the model can choose, so renaming either means editing it
  // here as well. An empty answer is a valid result and not a failure.
  out.push_back(make_tool({
      .name = "tessel_answer",
      .title = "Answer from the graph",
      .description =
          R"(Answer a question from the user's own knowledge graph (notes, documents, people, decisions, meetings and what earlier agent sessions found out), grounded in what the graph holds. Use it FIRST for any question about the user's work, projects, people or past decisions, before guessing or re-reading files. For raw evidence to reason over use tessel_context; for a ranked list of hits use tessel_search.
Returns {answer, citations: [{node_id, node_type, title}], receipt} — answer is empty when the graph holds nothing on the question; say so rather than answering from memory.)",
      .params = {{"question", text("The question, in plain words."), true}, canvas()},
  }));
  // The numbers after the text are minimum, maximum and fallback, in that order: 1, 50, 12 admits
  // one to fifty items and gives 12 as the fallback. All three are plain ints, so swapping two of
  // them would still compile.
  out.push_back(make_tool({
      .name = "tessel_context",
      .title = "Evidence pack",
      .description =
          R"(Gather a compact pack of evidence from the user's knowledge graph for a topic or question: the most relevant passages and facts with their sources, cut to fit a budget. Use it when you want to reason over the material yourself rather than take a finished answer (tessel_answer).
Returns {evidence: [{node_id, node_type, title, text}], receipt}.)",
      .params = {{"query", text("The topic or question to gather evidence for."), true},
                 {"max_items", integer("Most evidence items to return.", 1, 50, 12)},
                 canvas()},
  }));
  // node_type is written out here as an optional filter instead of using node_type(), which stands
  // for a reference taken from an earlier result. It is free text and not one_of, so the types in
  // brackets are examples and not a closed list.
  out.push_back(make_tool({
      .name = "tessel_search",
      .title = "Search the graph",
      .description =
          R"(Search the user's knowledge graph and return ranked hits: documents, notes, people, projects, decisions, pages. Use it to find the node a later call needs (its node_id and node_type) or to look at the user's real data before building a page.
Returns {items: [{node_id, node_type, title, snippet, score}], receipt} — best hit first.)",
      .params = {{"query", text("What to look for, in plain words or keywords."), true},
                 {"node_type", text("Only hits of this node type (e.g. person, document, task). "
                                    "Omitted = every type.")},
                 {"limit", integer("Most hits to return.", 1, 100, 10)},
                 canvas()},
  }));
  // The first call omits cursor and each later one passes back the cursor of the result before it,
  // until has_more is false. With limit 50, a type with 120 nodes comes in batches of 50, 50 and
  // 20. So limit bounds one batch, not the whole listing.
  out.push_back(make_tool({
      .name = "tessel_enumerate",
      .title = "List nodes by type",
      .description =
          R"(List every node of one type in the user's knowledge graph (all open tasks, all people of a project, recent documents), unranked, page by page. Use it when you need the complete set rather than the best matches (tessel_search).
Returns {items: [{node_id, node_type, title}], has_more, cursor} — pass cursor back to get the next batch.)",
      .params = {{"node_type", text("The node type to list (e.g. task, person, document)."), true},
                 {"limit", integer("Most nodes per batch.", 1, 200, 50)},
                 {"cursor", text("The cursor of the previous batch. Omitted = the first batch.")},
                 canvas()},
  }));
  // one_of() has no fallback argument, so the default of fact is stated only in the description of
  // kind. kind and about are optional, which lets a bare statement be stored. idempotent stays
  // false: the record makes no promise that storing the same text twice changes nothing more.
  out.push_back(make_tool({
      .name = "tessel_remember",
      .title = "Remember a fact",
      .description =
          R"(Store a fact, decision or preference the user stated into the knowledge graph, so later sessions know it. Call it in the same turn the user says it, unprompted, into the canvas of the workstream it belongs to. For a lesson you learned yourself (a fix, a gotcha, a failed approach) use tessel_learn instead.
Returns {node_id, node_type, canvas} — the canvas it was stored in; check it is the one you meant.)",
      .params = {{"text",
                  text("The fact, decision or preference, as one self-contained "
                       "statement in the user's words."),
                  true},
                 {"kind", one_of({"fact", "decision", "preference"},
                                 "What the statement is. Omitted = fact.")},
                 {"about", text("Name of the person, project or topic it is about, when there "
                                "is one.")},
                 canvas()},
      .writes = true,
  }));
  // Writes to the agent docs canvas, hence docs_canvas() and docs_tool, unlike tessel_remember
  // above. Appending explains the other flags: nothing is overwritten, so it is not destructive,
  // but a repeat adds another entry, so it is not idempotent.
  out.push_back(make_tool({
      .name = "tessel_learn",
      .title = "Log a lesson",
      .description =
          R"(Append a lesson worth keeping (a fix that worked, a gotcha, a failed approach) to the dated learnings log in the agent docs canvas, so future sessions avoid repeating it. Log it as soon as it happens; do not log routine, successful tool calls. Entries are append-only: nothing is overwritten.
Returns {name, entries, updated_at}.)",
      .params = {{"lesson",
                  text("The lesson in one or two sentences: what happened and what to "
                       "do next time."),
                  true},
                 {"topic", text("Short topic the lesson belongs to (e.g. a repo or tool name).")},
                 docs_canvas()},
      .writes = true,
      .docs_tool = true,
  }));
  // The one optional parameter selects the shape of the result: {receipt} when receipt_id is
  // given, {summary} when it is not. There is no canvas parameter, since usage is reported for the
  // connection.
  out.push_back(make_tool({
      .name = "tessel_usage",
      .title = "Usage receipts",
      .description =
          R"(Show what Tessel served this connection: one receipt in full (every read result carries a one-line receipt with its id), or, without receipt_id, the measured summary of the session's calls. Use it when the user asks what was read or how much the memory was used.
Returns {receipt} for one receipt, or {summary: {calls, items_served, by_tool}}.)",
      .params = {{"receipt_id", text("Id of the receipt to show in full. Omitted = the summary.")}},
  }));
  // path is absolute on the local machine, unlike the paths of the repository tools, which are
  // relative to the export root. The node_id and node_type it returns are the pair that graph
  // tools such as tessel_enrich ask for.
  out.push_back(make_tool({
      .name = "tessel_ingest_file",
      .title = "Ingest a file",
      .description =
          R"(Read a local file (Markdown, text, PDF, office document) into the knowledge graph, so its content can be answered and searched like the rest. Use it when the user asks you to add a file to their memory. Ingesting a file again refreshes what the graph holds of it.
Returns {node_id, node_type, title, canvas}.)",
      .params = {{"path", text("Absolute path of the file on this machine."), true},
                 {"title", text("Title for the document. Omitted = taken from the file.")},
                 canvas()},
      .writes = true,
  }));
  return out;
}

// The three reads come first and share the family graph; the two tools that write follow under
// maintain. A new tool should keep to that split as well as to the catalogue order.
std::vector<Tool> graph_tools() {
  std::vector<Tool> out;
  // Outgoing and incoming edges share one list and one limit, so direction in each entry is what
  // tells them apart. When has_more is true, edges of either direction may be left out.
  out.push_back(make_tool({
      .name = "tessel_neighborhood",
      .title = "Node neighbourhood",
      .description =
          R"(Read the 1-hop edges around a known node: what it links to and what links to it, with the neighbouring nodes. Needs node_id and node_type from a prior result (tessel_search, tessel_enumerate).
Returns {node, edges: [{type, direction, node_id, node_type, title}], has_more}.)",
      .params = {node_id(),
                 node_type(),
                 {"limit", integer("Most edges to return.", 1, 200, 50)},
                 canvas()},
      .family = "graph",
  }));
  // Two limits work together because reach grows fast with each hop. If every node led to 10 new
  // ones, depth 2 would cover 1 + 10 + 100 = 111 nodes, already over the max_nodes fallback of
  // 100; truncated tells the caller about such a cut.
  out.push_back(make_tool({
      .name = "tessel_subgraph",
      .title = "Subgraph",
      .description =
          R"(Expand a known node into a bounded multi-hop subgraph: the nodes within depth hops and the edges between them. Use it to see how a project, person or topic connects further out than tessel_neighborhood shows. Needs node_id and node_type from a prior result.
Returns {nodes: [{node_id, node_type, title}], edges: [{source, target, type}], truncated}.)",
      .params = {node_id(),
                 node_type(),
                 {"depth", integer("Hops to expand.", 1, 3, 2)},
                 {"max_nodes", integer("Most nodes in the subgraph.", 1, 500, 100)},
                 canvas()},
      .family = "graph",
  }));
  // Lists only the incoming side, where tessel_neighborhood mixes both directions, and adds a
  // snippet to each item in place of an edge type.
  out.push_back(make_tool({
      .name = "tessel_backlinks",
      .title = "Backlinks",
      .description =
          R"(List what points AT a known node: the pages, documents and notes that mention or link to it. Needs node_id and node_type from a prior result.
Returns {items: [{node_id, node_type, title, snippet}], has_more}.)",
      .params = {node_id(),
                 node_type(),
                 {"limit", integer("Most backlinks to return.", 1, 200, 50)},
                 canvas()},
      .family = "graph",
  }));
  // Counts as a write although it takes nothing but a node reference, because the facts it derives
  // are stored in the graph. The result counts additions only, in line with destructive staying
  // false.
  out.push_back(make_tool({
      .name = "tessel_enrich",
      .title = "Enrich a node",
      .description =
          R"(Re-extract the derived facts of a node (entities, links, summaries) with the Orvane engines and write them into the graph. Use it after a document changed or when a node lacks the links it should have. Needs node_id and node_type from a prior result.
Returns {node_id, facts_added, edges_added}.)",
      .params = {node_id(), node_type(), canvas()},
      .writes = true,
      .idempotent = true,
      .family = "maintain",
  }));
  // The dry_run fallback is true, so listing is the declared default and merging takes an explicit
  // false. A candidate {keep: A, merge: [B, C]} ends as the single node A holding the edges of all
  // three. That cannot be undone, hence destructive; once merged, the same duplicates are no
  // longer there to merge, hence idempotent. node_type and node_ids are both optional and each
  // narrows the search.
  out.push_back(make_tool({
      .name = "tessel_resolve",
      .title = "Merge duplicates",
      .description =
          R"(Find entities that are the same thing under different names (a person written two ways, a project and its code name) and merge them into one node, keeping every edge. Run it with dry_run first: it lists the candidates without merging; merging cannot be undone.
Returns {candidates: [{keep, merge: [node_id]}], merged}.)",
      .params = {{"node_type", text("Only entities of this node type. Omitted = every type.")},
                 {"node_ids", list_of(text("A node id."),
                                      "Only these nodes and their duplicates. Omitted = the "
                                      "whole canvas.")},
                 {"dry_run", flag("List the merge candidates without merging.", true)},
                 canvas()},
      .writes = true,
      .destructive = true,
      .idempotent = true,
      .family = "maintain",
  }));
  return out;
}

}  // namespace tessel::tools::detail
