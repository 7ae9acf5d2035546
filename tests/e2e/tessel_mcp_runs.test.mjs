// Tool runs of the real tessel-mcp: the concurrency limit, cancellation of a
// waiting or running call, the engine connections kept, an engine that is not
// running and one that redirects, and an argument cut inside an emoji.
import { test } from "node:test";
import assert from "node:assert/strict";
import { connect, deadPort, jsonText, onlyText, withSession } from "./fake_engine.mjs";

const SLOW = "tessel_answer";
const slowCall = (client, question, options = {}) =>
  client.callTool({ name: SLOW, arguments: { question } }, undefined, { timeout: 120_000, ...options });
const question = (event) => event.args.question;

test("two slots under three slow calls, with a tool list answered meanwhile", async () => {
  await withSession(["--tool-concurrency", "2"], async ({ engine, client }) => {
    engine.hold(SLOW);
    const calls = ["q1", "q2", "q3"].map((q) => slowCall(client, q));
    const first = await engine.waitFor((e) => e.kind === "held", "the first run");
    const second = await engine.waitFor((e) => e.kind === "held" && e !== first, "the second run");

    // Both slots are taken; the server still answers.
    const { tools } = await client.listTools();
    assert.ok(tools.length > 0);
    assert.equal(engine.starts().length, 2);

    first.run.release();
    const third = await engine.waitFor((e) => e.kind === "held" && e.run !== first.run && e.run !== second.run, "the third run");
    const order = engine.events.map((e) => `${e.kind} ${question(e)}`);
    const ended = order.indexOf(`end ${question(first)}`);
    assert.ok(ended >= 0 && ended < order.indexOf(`start ${question(third)}`), order.join(", "));
    assert.deepEqual(new Set(engine.starts().map(question)), new Set(["q1", "q2", "q3"]));

    engine.releaseAll();
    const results = await Promise.all(calls);
    results.forEach((r, i) => {
      assert.equal(r.isError ?? false, false);
      assert.deepEqual(JSON.parse(onlyText(r)).received.arguments, { question: `q${i + 1}` });
    });
  });
});

test("a call cancelled while it waits for a slot never reaches the engine", async () => {
  await withSession(["--tool-concurrency", "1"], async ({ engine, client }) => {
    engine.hold(SLOW);
    const busy = slowCall(client, "busy");
    const held = await engine.waitFor((e) => e.kind === "held", "the busy run");

    const abort = new AbortController();
    const waiting = slowCall(client, "cancelled", { signal: abort.signal });
    // Answered after the server has read the waiting call.
    await client.listTools();
    abort.abort("the user gave up");
    await assert.rejects(waiting);
    // Answered after the server has read the cancellation.
    await client.ping();

    held.run.release();
    assert.equal((await busy).isError ?? false, false);
    // The slot goes to the next call in line.
    const after = slowCall(client, "after");
    const next = await engine.waitFor((e) => e.kind === "held" && question(e) !== "busy", "the next run");
    assert.equal(question(next), "after");
    next.run.release();
    assert.equal((await after).isError ?? false, false);
    assert.deepEqual(engine.starts().map(question), ["busy", "after"]);
  });
});

test("a running call that is cancelled gives its slot back at once", async () => {
  await withSession(["--tool-concurrency", "1"], async ({ engine, client }) => {
    engine.hold(SLOW);
    const abort = new AbortController();
    const stuck = slowCall(client, "stuck", { signal: abort.signal });
    await engine.waitFor((e) => e.kind === "held", "the stuck run");
    abort.abort("the user gave up");
    await assert.rejects(stuck);

    // The engine never answers the cancelled run; the next call runs all the same.
    const next = await client.callTool({ name: "tessel_search", arguments: { query: "q" } }, undefined, { timeout: 30_000 });
    assert.equal(next.isError ?? false, false);
    assert.deepEqual(JSON.parse(onlyText(next)).received.arguments, { query: "q" });
    assert.equal(engine.events.filter((e) => e.kind === "end" && e.tool === SLOW).length, 0);
  });
});

test("the engine connections kept follow --tool-concurrency", async () => {
  await withSession(["--tool-concurrency", "12"], async ({ engine, client }) => {
    engine.hold(SLOW);
    for (let round = 1; round <= 3; round++) {
      const calls = Array.from({ length: 12 }, (_, i) => slowCall(client, `r${round}-${i}`));
      const held = () => engine.events.filter((e) => e.kind === "held").length;
      await engine.waitFor(() => held() >= 12 * round, "12 runs at once");
      engine.releaseAll();
      for (const r of await Promise.all(calls)) assert.equal(r.isError ?? false, false);
    }
    // Twelve at once, three times: each connection is kept and used again.
    assert.equal(engine.toolConnections(), 12);
  });
});

test("an engine URL that redirects: a write is a failure that names the status", async () => {
  await withSession([], async ({ engine, client }) => {
    engine.script("tessel_remember", () => ({ status: 307, body: null, headers: { Location: "http://127.0.0.1:1/" } }));
    const result = await client.callTool({ name: "tessel_remember", arguments: { text: "x" } });
    assert.equal(result.isError, true);
    assert.deepEqual(JSON.parse(onlyText(result)).error, {
      type: "RedirectError",
      message:
        "tessel_remember: the address given as --engine-url answered HTTP 307, a redirect — tessel-mcp follows no " +
        "redirects, so --engine-url must be the Tessel engine's own address; whether this write was applied cannot be " +
        "told, so check before retrying (read what it would have changed) once the user has corrected it.",
    });
  });
});

test("an engine that is not running: the server starts and calls answer an error result", async () => {
  const port = await deadPort();
  const session = await connect(["--engine-url", `http://127.0.0.1:${port}`]);
  try {
    const { tools } = await session.client.listTools();
    assert.equal(tools.length, 36, "the probe fails open");
    const result = await session.client.callTool({ name: "tessel_search", arguments: { query: "x" } });
    assert.equal(result.isError, true);
    const { error } = JSON.parse(onlyText(result));
    assert.equal(error.type, "ConnectError");
    assert.match(error.message, /the Tessel app is not running or not reachable/);
    // The warning, which follows the answer, names the called tool and the error's
    // type, never its text.
    const warning = /tool tessel_search failed: ConnectError\n/;
    for (const end = Date.now() + 20_000; !warning.test(session.stderr()) && Date.now() < end; )
      await new Promise((resolve) => setTimeout(resolve, 10));
    assert.match(session.stderr(), warning);
    assert.ok(!session.stderr().includes("could not connect"));
    assert.match(session.stderr().split("\n")[0], /^tessel-mcp \S+ · profile full · pages served · via fail-open$/);
  } finally {
    await session.close();
  }
});

test("a slow engine does not hold up a grammar answer", async () => {
  await withSession(["--profile", "compact", "--tool-concurrency", "1"], async ({ engine, client }) => {
    engine.hold(SLOW);
    const busy = slowCall(client, "busy");
    const held = await engine.waitFor((e) => e.kind === "held", "the busy run");
    const grammar = await client.callTool({ name: "tessel_page_read", arguments: { op: "grammar" } });
    assert.ok(JSON.parse(onlyText(grammar)).grammar.startsWith("• DIAGRAM"));
    held.run.release();
    await busy;
  });
});

test("a result too large for the host's reader is an error result, and the session goes on", async () => {
  await withSession([], async ({ engine, session, client }) => {
    // 1.5 million non-ASCII characters: 3.4 MB from the engine, over 10 MB as an answer line,
    // where each is written \\uXXXX inside the answer's text. A digest of the result's own
    // keeps the server from adding one.
    const item = (i) => ({ node_id: `n${i}`, title: "éñú—".repeat(62) });
    const big = { standing_docs: null, items: Array.from({ length: 6000 }, (_, i) => item(i)) };
    // Within the limit: half a million such characters reach the client whole.
    const fits = { standing_docs: null, items: big.items.slice(0, 2000) };
    engine.script("tessel_search", (body) => (body.arguments.query === "big" ? big : fits));
    const search = (query) => client.callTool({ name: "tessel_search", arguments: { query } }, undefined, { timeout: 120_000 });

    const refused = await search("big");
    assert.equal(refused.isError, true);
    const { error } = JSON.parse(onlyText(refused));
    assert.equal(error.type, "ResultTooLarge");
    const m = /^The result is too large to send: its answer would take ([\d,]+) bytes, more than the 9,437,184 this server sends in one message so that every MCP host can read it — narrow the request \(a lower limit, a narrower query, fewer or smaller items\) and call again\.$/.exec(error.message);
    assert.ok(m, error.message);
    // The size is that of the answer line the result would have made, its line feed included.
    const line = `{"jsonrpc": "2.0", "id": 1, "result": ${jsonText({ content: [{ type: "text", text: jsonText(big) }], isError: false })}}\n`;
    assert.equal(Number(m[1].replaceAll(",", "")), Buffer.byteLength(line));
    assert.ok(Buffer.byteLength(line) > 10 * 1024 * 1024);
    assert.match(session.stderr(), /tools\/call answer of \d+ bytes is over the 9437184-byte limit/);

    // The connection lives on, and a large result that fits arrives whole.
    const answered = await search("fits");
    assert.equal(answered.isError ?? false, false);
    assert.deepEqual(JSON.parse(answered.content[0].text), fits);
    assert.ok((await client.listTools()).tools.length > 0);
  });
});

test("an argument cut inside an emoji is answered under its id, the lone half read as U+FFFD", async () => {
  await withSession([], async ({ client }) => {
    // JSON.stringify writes the high half alone as the escape \ud83d.
    const query = "cut 😀".slice(0, -1);
    const result = await client.callTool({ name: "tessel_search", arguments: { query } }, undefined, { timeout: 10_000 });
    assert.equal(result.isError ?? false, false);
    assert.equal(JSON.parse(onlyText(result)).received.arguments.query, "cut \ufffd");
  });
});
