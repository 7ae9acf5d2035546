// Respelling a compact tool result and resolving a family call, beside the cost
// of writing the same result as JSON text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "surfaces/surfaces.hpp"

namespace {

using tessel::Json;
namespace surfaces = tessel::surfaces;

const surfaces::Surface& compact() {
  static const surfaces::Surface s = surfaces::build_surface("compact");
  return s;
}

const surfaces::DisplayFn& disp() {
  static const surfaces::DisplayFn d = surfaces::display_name(compact());
  return d;
}

// A few guidance fields, a 1 MB body that names tools and ends in the truncation
// marker, and 1,000 item mappings.
Json compact_result() {
  std::string body;
  const std::string line =
      "Paragraph about tessel_page_get and tessel_search, with plain words after it.\n";
  while (body.size() < (1u << 20)) body += line;
  body += "\u2026 [truncated \u2014 read tessel_doc_get('notes') for the rest]";
  Json items = Json::array();
  for (int i = 0; i < 1000; ++i) {
    std::string id = "p";  // appended, not concatenated: g++ 12 -O3 warns on the latter
    id += std::to_string(i);
    std::string title = "Page ";
    title += std::to_string(i);
    items.push_back({{"id", std::move(id)},
                     {"title", std::move(title)},
                     {"text", "content naming tessel_page_get"},
                     {"score", 0.5 + i},
                     {"note", i % 10 == 0 ? "open it with tessel_page_get" : "ok"}});
  }
  return {{"op", "get"},
          {"page_id", "p1"},
          {"title", "A page"},
          {"note", "Edit with tessel_page_append or tessel_page_update."},
          {"warning", "Read tessel_page_get before any edit."},
          {"_notes", {{"hint", "See tessel_page_list."}, {"ignored", {"limit"}}}},
          {"next_call", {{"tool", "tessel_page_get"}, {"args", {{"page_id", "p1"}}}}},
          {"body", std::move(body)},
          {"items", std::move(items)}};
}

const Json& result() {
  static const Json r = compact_result();
  return r;
}

// Runs fn on each iteration and leaves the destruction of what it returns, and
// the making of a fresh input, out of the timing.
template <class Make, class Fn>
void timed(benchmark::State& state, Make make, Fn fn) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto input = make();
      state.ResumeTiming();
      auto out = fn(std::move(input));
      benchmark::DoNotOptimize(out);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// The server's form: it owns the result and hands it over.
void BM_RespellGuidanceMoved(benchmark::State& state) {
  timed(
      state, [] { return result(); },
      [](Json r) { return surfaces::respell_guidance(std::move(r), disp()); });
}
BENCHMARK(BM_RespellGuidanceMoved)->Unit(benchmark::kMicrosecond);

// An lvalue: the result is copied first, then respelled.
void BM_RespellGuidanceCopied(benchmark::State& state) {
  timed(
      state, [] { return 0; }, [](int) { return surfaces::respell_guidance(result(), disp()); });
}
BENCHMARK(BM_RespellGuidanceCopied)->Unit(benchmark::kMicrosecond);

// The copy alone, to read the copied figure against.
void BM_CopyResult(benchmark::State& state) {
  timed(
      state, [] { return 0; }, [](int) { return Json(result()); });
}
BENCHMARK(BM_CopyResult)->Unit(benchmark::kMicrosecond);

void BM_JsonTextOfResult(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessel::core::json_text(result()));
}
BENCHMARK(BM_JsonTextOfResult)->Unit(benchmark::kMicrosecond);

void BM_ResolveFamilyCall(benchmark::State& state) {
  const Json args = {{"op", "get"}, {"page_id", "p1"}, {"canvas", "work"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(surfaces::resolve_call(compact(), "tessel_page_read", args));
  }
}
BENCHMARK(BM_ResolveFamilyCall);

void BM_DisplayNameCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(disp()("tessel_page_get"));
}
BENCHMARK(BM_DisplayNameCall);

}  // namespace

BENCHMARK_MAIN();
