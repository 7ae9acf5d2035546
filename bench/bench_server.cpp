// What a compact connection does with a large family result between the engine's
// bytes and the answer line, without the I/O: the body read in pieces as kept
// texts, tagged, respelled, and written escaped in pieces, for each shape.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "server/server.hpp"
#include "shapes.hpp"
#include "surfaces/surfaces.hpp"

namespace {

using namespace tessel;

const surfaces::Surface& compact() {
  // Built on the first call and kept for the whole run; BM_CompactResult first asks for it before
  // its loop, so the build is not timed.
  static const surfaces::Surface s = surfaces::build_surface("compact");
  return s;
}

// One case: the family tool called, the member it resolves to, and the maker of a body of about
// the requested size.
struct Shape {
  const char* family;
  const char* member;
  std::string (*make)(std::size_t bytes);
};
constexpr Shape SHAPES[] = {{"tessel_page_read", "tessel_page_get", bench::page_result},
                            {"tessel_search", "tessel_search", bench::search_result},
                            {"tessel_graph", "tessel_subgraph", bench::graph_result},
                            {"tessel_graph", "tessel_neighborhood", bench::hits_result}};
constexpr std::size_t PIECE = 64 << 10;

void BM_CompactResult(benchmark::State& state) {
  const Shape& shape = SHAPES[state.range(0)];
  const std::string body = shape.make(static_cast<std::size_t>(state.range(1)));
  const core::KeepOptions keep = server::result_keeping(core::Profile::compact);
  const surfaces::DisplayFn disp = surfaces::display_name(compact());
  std::string line;
  for (auto _ : state) {
    std::size_t at = 0;
    Json result = core::parse_json_pieces(
        [&] {
          // `at` moves by what was really taken, so it stops at body.size() and further calls
          // yield an empty piece: 102,400 bytes come as 65,536, 36,864, then nothing.
          const std::string_view piece = std::string_view(body).substr(at, PIECE);
          at += piece.size();
          return piece;
        },
        keep, body.size());
    // Compares the text, not the pointers; only the tessel_search shape has equal names and skips
    // the tagging.
    if (std::string_view(shape.family) != shape.member)
      result = server::detail::tag_op(std::move(result), shape.family, shape.member, compact(), {});
    result = surfaces::respell_guidance(std::move(result), disp);
    // The sizing pass is timed too; `written` adds the piece sizes on top of it, so it is a value
    // to keep alive, not the line's length.
    std::size_t written = core::escaped_json_text_size(result);
    line.clear();
    core::append_escaped_json_text(line, result, PIECE, [&](std::string& out) {
      written += out.size();
      out.clear();
      return true;
    });
    benchmark::DoNotOptimize(written);
    // Inside the timed loop, so freeing the tree counts.
    core::free_json(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
// The first list indexes SHAPES, so a new shape must be added here too.
BENCHMARK(BM_CompactResult)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3}, {100 << 10, 5 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
