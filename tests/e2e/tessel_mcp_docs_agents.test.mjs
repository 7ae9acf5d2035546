// The doc tools of several real tessel-mcp processes on one stateful fake
// engine, as several agents use one docs canvas: writes at the same moment,
// a write the engine never answers, and what compact and read-only agents read.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { DOC_PAGE, SENTINEL, connect, onlyText, startEngine, withSession } from "./fake_engine.mjs";

async function call(client, name, args = {}, options = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000, ...options });
  const value = JSON.parse(onlyText(result));
  return result.isError ? { error: value.error } : value;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe("several agents on one docs canvas", () => {
  test("learning and saving at once on a fresh canvas keeps every lesson, one guide, one log and one doc", async () => {
    // Page creation takes half a second, so the three agents' writes overlap.
    const engine = await startEngine({ docs: false, creationDelays: { agent_docs: 500 } });
    const sessions = [];
    try {
      for (let i = 0; i < 3; i++) sessions.push(await connect(["--engine-url", engine.url]));
      const lessons = sessions.map((_, i) => `lesson of agent ${i}`);
      const results = await Promise.all(sessions.flatMap(({ client }, i) => [
        call(client, "tessel_learn", { lesson: lessons[i] }),
        call(client, "tessel_doc_save", { name: "shared-rule", kind: "doc", body: `Rule of agent ${i}.` }),
      ]));
      const learned = results.filter((_, i) => i % 2 === 0);
      const saved = results.filter((_, i) => i % 2 === 1);

      const titles = engine.pages().map((p) => p.title).sort();
      assert.deepEqual(titles, ["Agent memory guide", "Learnings", "Shared rule"], JSON.stringify(results));
      // Every lesson reported saved can be read.
      for (const r of learned) assert.equal(r.error, undefined, JSON.stringify(r));
      const log = await call(sessions[0].client, "tessel_doc_get", { name: "learnings" });
      assert.deepEqual(log.body.split("\n").map((line) => line.slice(line.indexOf(": ") + 2)).sort(), [...lessons].sort());
      // One save kept; each other one is refused, saying nothing of it was saved.
      const kept = saved.filter((r) => !r.error);
      assert.equal(kept.length, 1, JSON.stringify(saved));
      for (const r of saved.filter((x) => x.error)) {
        assert.equal(r.error.type, "ToolInputError");
        assert.match(r.error.message, /^'shared-rule' (was saved by another agent at the same moment.*nothing was saved|already exists)/);
      }
      const doc = await call(sessions[1].client, "tessel_doc_get", { name: "shared-rule" });
      assert.equal(doc.updated_at, kept[0].updated_at);
    } finally {
      for (const s of sessions) await s.close();
      await engine.close();
    }
  });

  test("a write the engine never answers holds up no other doc, and a call cancelled meanwhile writes nothing", { timeout: 240_000 }, async () => {
    await withSession([], async ({ engine, client }) => {
      const before = await call(client, "tessel_doc_get", { name: "house-style" });
      const puts = () => engine.requests.filter((r) => r.method === "PUT" && r.path.endsWith(`/pages/${DOC_PAGE.page_id}`)).length;
      engine.holdWrites(DOC_PAGE.page_id);
      const revision = { name: "house-style", kind: "doc", body: "Write in plain English.", expected_updated_at: before.updated_at };
      const stuck = call(client, "tessel_doc_save", revision);
      await engine.waitFor((e) => e.kind === "held-write", "the revision's update");

      // An unrelated learn answers at once, well within the wait of a write of the same doc.
      const started = Date.now();
      const learned = await call(client, "tessel_learn", { lesson: "The engine can hang." });
      assert.equal(learned.error, undefined, JSON.stringify(learned));
      assert.ok(Date.now() - started < 15_000, `learn took ${Date.now() - started} ms`);

      // A second revision waits for the first; the host gives up on it after half a second.
      const abort = new AbortController();
      const cancelled = call(client, "tessel_doc_save", { ...revision, body: "Write in US English." }, { signal: abort.signal });
      await sleep(500);
      abort.abort();
      await assert.rejects(cancelled);

      // Long after the stuck write timed out, nothing else was written to the doc.
      await sleep(70_000);
      const first = await stuck;
      assert.equal(first.error?.type, "ReadTimeout", JSON.stringify(first));
      assert.equal(puts(), 1);
      assert.equal((await call(client, "tessel_doc_get", { name: "house-style" })).body, "Write in British English.");
    });
  });
});

describe("what compact and read-only agents read", () => {
  test("on compact, doc names reach the agent as saved and setup names the calls compact offers", async () => {
    await withSession(["--profile", "compact"], async ({ client }) => {
      const setup = (await call(client, "tessel_search", { query: "x" })).setup;
      assert.ok(setup.includes("call tessel_docs_read(op='refresh') whenever a session starts"), setup);
      assert.ok(!setup.includes("tessel_docs_refresh"), setup);
    }, { engine: { docs: false } });

    const tips = SENTINEL.replace('"house-style"', '"tessel_doc_get-tips"');
    const engine = await startEngine({ docs: false });
    let session;
    try {
      engine.addPage("agent_docs", { title: "Tips", blocks: [{ block_type: "paragraph", text: tips }, { block_type: "paragraph", text: "Read first." }], state: "approved" });
      session = await connect(["--engine-url", engine.url, "--profile", "compact"]);
      const { client } = session;
      assert.deepEqual((await call(client, "tessel_search", { query: "x" })).standing_docs.instructions, ["tessel_doc_get-tips"]);
      const refreshed = await call(client, "tessel_docs_read", { op: "refresh" });
      assert.deepEqual(refreshed.instructions.map((d) => d.name), ["tessel_doc_get-tips"]);
      assert.deepEqual((await call(client, "tessel_docs_read", { op: "list" })).docs.map((d) => d.name), ["tessel_doc_get-tips"]);
      assert.equal((await call(client, "tessel_docs_read", { op: "get", name: "tessel_doc_get-tips" })).name, "tessel_doc_get-tips");
    } finally {
      if (session) await session.close();
      await engine.close();
    }
  });

  test("the refresh says which instructions version it loaded, as the digest does", async () => {
    await withSession([], async ({ client }) => {
      const digest = (await call(client, "tessel_search", { query: "x" })).standing_docs;
      const refreshed = await call(client, "tessel_docs_refresh");
      assert.match(refreshed.instructions_version, /^[0-9a-f]{12}$/);
      assert.equal(refreshed.instructions_version, digest.instructions_version);
    });
  });
});
