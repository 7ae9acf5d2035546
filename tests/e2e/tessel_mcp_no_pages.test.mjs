// The real tessel-mcp against an engine that serves no pages: the probe's answer
// reaches the server, so the page and doc tools are hidden from the tool list,
// refused when called, and the docs canvas is never read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { BINARY, jsonText, onlyText, serverEnv, withSession } from "./fake_engine.mjs";

const VERSION = execFileSync(BINARY, ["--version"], { env: serverEnv(), encoding: "utf8" }).trim();
const REFUSAL = jsonText({
  error: {
    type: "ToolInputError",
    message: "tessel_page_list is not available on this Tessel engine — use the tools in the tool list instead.",
  },
});

const cases = [
  {
    profile: "full",
    tools: ["tessel_answer", "tessel_context", "tessel_search", "tessel_enumerate", "tessel_remember",
      "tessel_usage", "tessel_ingest_file", "tessel_neighborhood", "tessel_subgraph", "tessel_backlinks",
      "tessel_enrich", "tessel_resolve", "tessel_canvas_list", "tessel_canvas_current", "tessel_canvas_use",
      "tessel_canvas_clear", "tessel_canvas_delete"],
    call: { name: "tessel_page_list", arguments: {} },
  },
  {
    profile: "compact",
    tools: ["tessel_answer", "tessel_context", "tessel_search", "tessel_enumerate", "tessel_remember",
      "tessel_usage", "tessel_ingest_file", "tessel_graph", "tessel_maintain", "tessel_canvas_read",
      "tessel_canvas_erase"],
    call: { name: "tessel_page_read", arguments: { op: "list" } },
  },
];

for (const c of cases) {
  test(`${c.profile}: the page and doc tools are hidden and refused`, async () => {
    await withSession(["--profile", c.profile], async ({ engine, client, session }) => {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), c.tools);

      const refused = await client.callTool(c.call);
      assert.equal(refused.isError, true);
      assert.equal(onlyText(refused), REFUSAL);
      const ran = await client.callTool({ name: "tessel_search", arguments: { query: "x" } });
      assert.equal(ran.isError ?? false, false);

      // The probe's one page request, and no read of the docs canvas.
      assert.deepEqual(engine.requests.map((r) => `${r.method} ${r.path}`), [
        "GET /v1/whoami",
        "GET /v1/canvases/home/pages?limit=1",
        "POST /v1/tools/tessel_search",
      ]);
      assert.equal(session.stderr().split("\n")[0],
        `${VERSION} · profile ${c.profile} · NO pages on this engine (page/doc tools hidden) · via probe`);
    }, { engine: { pages: false } });
  });
}
