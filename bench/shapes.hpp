// Tool results of the shapes the benchmarks measure, as the engine's JSON text
// of about a given size: a page of blocks, search hits, a subgraph of many small
// objects, and graph hits with guidance in every item.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace tessel::bench {

// A result of about `bytes` bytes of JSON text: `item(i)` is the i-th member of
// the list under `key`, and `rest` the other members.
inline std::string result_of(std::size_t bytes, Json head, const std::string& key,
                             const std::function<Json(int)>& item, Json rest) {
  Json items = Json::array();
  for (std::size_t size = 0; size < bytes;) {
    Json one = item(static_cast<int>(items.size()));
    size += core::json_text(one).size() + 2;
    items.push_back(std::move(one));
  }
  head[key] = std::move(items);
  for (auto& [k, v] : rest.items()) head[k] = v;
  return core::json_text(head);
}

// A page detail, as the member tool of a compact family answers.
inline std::string page_result(std::size_t bytes) {
  return result_of(
      bytes, {{"page_id", "p1"}, {"title", "Bench page"}}, "blocks",
      [](int i) {
        return Json{{"block_type", "paragraph"},
                    {"text", "Paragraph " + std::to_string(i) +
                                 " of the page — notes on tessel_page_get and \"quoted\" "
                                 "words, kept as they are."}};
      },
      {{"warning", "read with tessel_page_get; list with tessel_page_list"},
       {"next_call", {{"tool", "tessel_page_get"}, {"arguments", {{"page_id", "p2"}}}}}});
}

// Ranked search hits.
inline std::string search_result(std::size_t bytes) {
  static const char* const TYPES[] = {"document", "person", "task", "note"};
  return result_of(
      bytes, Json::object(), "items",
      [](int i) {
        const std::string n = std::to_string(i);
        return Json{{"node_id", "node_" + n},
                    {"node_type", TYPES[i % 4]},
                    {"title", "Meeting notes " + n + " — roadmap"},
                    {"snippet", "…the \"rollout\" plan for café opening " + n +
                                    ", owners and dates agreed on Tuesday…"},
                    {"score", 1.0 / (1 + i)}};
      },
      {{"receipt",
        {{"query", "q"}, {"took_ms", 12}, {"hint", "open a hit with tessel_page_get"}}}});
}

// A subgraph: nodes, then the edges between them.
inline std::string graph_result(std::size_t bytes) {
  const std::string half = result_of(
      bytes / 3, Json::object(), "nodes",
      [](int i) {
        return Json{{"node_id", "node_" + std::to_string(i)},
                    {"node_type", i % 3 ? "note" : "person"},
                    {"title", "Topic " + std::to_string(i)}};
      },
      Json::object());
  Json out = core::parse_json(half);
  const auto nodes = static_cast<int>(out["nodes"].size());
  const std::string edges = result_of(
      bytes - half.size(), Json::object(), "edges",
      [nodes](int i) {
        return Json{{"source", "node_" + std::to_string(i % nodes)},
                    {"target", "node_" + std::to_string((i * 7 + 1) % nodes)},
                    {"type", i % 2 ? "mentions" : "relates_to"}};
      },
      Json::object());
  out["edges"] = std::move(core::parse_json(edges)["edges"]);
  out["truncated"] = false;
  return core::json_text(out);
}

// Graph hits around a node: the list under a key that is no content, with
// guidance naming a member tool in every item, in the warning and in the next call.
inline std::string hits_result(std::size_t bytes) {
  static const char* const TYPES[] = {"document", "person", "task", "note"};
  return result_of(
      bytes, {{"center", {{"id", "node_0"}, {"label", "Roadmap"}, {"type", "document"}}}},
      "results",
      [](int i) {
        const std::string n = std::to_string(i);
        return Json{{"id", "node_" + n},
                    {"label", "Planning review " + n + " — owners, \"dates\" and café notes"},
                    {"type", TYPES[i % 4]},
                    {"note", "expand with tessel_neighborhood"},
                    {"score", 1.0 / (1 + i)}};
      },
      {{"next_call",
        {{"tool", "tessel_neighborhood"},
         {"arguments", {{"node_id", "node_1"}, {"node_type", "document"}}}}},
       {"warning", "results are ranked; expand one with tessel_neighborhood"}});
}

}  // namespace tessel::bench
