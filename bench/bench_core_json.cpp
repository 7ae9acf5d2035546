// The JSON reader and writer on engine-like tool results (pages of blocks, 1 MB
// and 10 MB of text) and on one flat object of 100,000 keys.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"

using namespace tessel;

namespace {

// Pages of blocks as the engine answers a search, grown to about `bytes` of text.
std::string engine_result(std::size_t bytes) {
  std::string out = R"({"results": [)";
  for (int page = 0; out.size() < bytes; ++page) {
    if (page) out += ", ";
    const std::string id = std::to_string(page);
    out +=
        R"({"page_id": "pg_)" + id + R"(", "title": "Meeting notes )" + id +
        R"(", "updated_at": "2026-03-01T10:00:00Z", "score": 0.8125, "tags": ["notes", "café"], )"
        R"("blocks": [)";
    for (int b = 0; b < 12; ++b) {
      if (b) out += ", ";
      out += R"({"block_type": "paragraph", "order": )" + std::to_string(b) +
             R"(, "text": "Discussed the rollout plan \u2014 owners, dates and the \"open\" )"
             R"(questions; next review on Tuesday.\nSee the linked page for details."})";
    }
    out += "]}";
  }
  out += R"(], "count": 1, "truncated": false})";
  return out;
}

std::string flat_object(int keys) {
  std::string out = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) out += ", ";
    out += "\"key_" + std::to_string(i) + "\": " + std::to_string(i);
  }
  out += "}";
  return out;
}

std::string input(int which) {
  switch (which) {
    case 0:
      return engine_result(1 << 20);
    case 1:
      return engine_result(10 << 20);
    default:
      return flat_object(100000);
  }
}

const char* const LABELS[] = {"engine 1 MB", "engine 10 MB", "100,000 keys"};

void BM_Parse(benchmark::State& state) {
  const std::string text = input(static_cast<int>(state.range(0)));
  state.SetLabel(LABELS[state.range(0)]);
  for (auto _ : state) {
    Json value = core::parse_json(text);
    benchmark::DoNotOptimize(value);
    // Freeing the tree (about as long again) is left out.
    state.PauseTiming();
    value = Json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Write(benchmark::State& state) {
  const Json value = core::parse_json(input(static_cast<int>(state.range(0))));
  state.SetLabel(LABELS[state.range(0)]);
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = core::json_text(value);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

}  // namespace

BENCHMARK(BM_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
