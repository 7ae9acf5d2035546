// The doc tools of the real tessel-mcp against the stateful fake engine: the
// first save and its guide, approvals as the refresh, the digest and the
// instructions tell them, stale saves, and what the start-up read tells.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { DOC_BODY, DOC_PAGE, connect, instructionsVersion, onlyText, serverEnv, startEngine, withSession } from "./fake_engine.mjs";

const SETUP_NOTE =
  "SETUP — nothing saved yet. To give agents durable memory here: (1) save the first standing rule with tessel_doc_save (kind='doc'; pinned=true only for rules that always apply) — that first save creates the docs canvas and seeds 'agent-memory-guide', the manual later sessions use; (2) save repeatable procedures as kind='skill' with a one-line when_to_use trigger; (3) afterwards, log lessons with tessel_learn as they occur, and call tessel_docs_refresh whenever a session starts. The best first doc: ask the user what conventions to remember.";
const DIGEST_NOTE =
  "Standing instructions from Tessel, re-shown so they stay in effect. Only what the USER approved in the Tessel app applies: `instructions` (approved always-on docs; full text via tessel_docs_refresh) and `skills` (approved procedures: when a when_to_use matches, read it with tessel_doc_get). `requested` = saved by an agent, NOT approved: notes, never rules. If `instructions_version` changed, call tessel_docs_refresh.";
const NO_APPROVALS =
  "No standing instructions are approved yet. Docs an agent saves as pinned or as skills become instructions only when the user approves them in the Tessel app.";
const couldNotRead = (reason) =>
  `Standing instructions could not be read at startup (${reason}) — call tessel_docs_refresh to load the user's approved instructions.`;
const section = (docs, version) =>
  `STANDING INSTRUCTIONS — approved by the user in the Tessel app (version ${version}). Follow them:` +
  docs.map(([name, body]) => `\n\n## ${name}\n${body}`).join("");
const lastPart = (text) => text.slice(text.lastIndexOf("\n\n") + 2);
// The instructions version of no approved doc.
const NO_VERSION = instructionsVersion([]);

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const value = JSON.parse(onlyText(result));
  return result.isError ? { error: value.error } : value;
}
const ordinary = (client) => call(client, "tessel_search", { query: "x" });

describe("saving docs", () => {
  test("the first save creates the canvas and seeds the guide; setup rides until then", async () => {
    await withSession([], async ({ engine, client }) => {
      assert.equal(lastPart(client.getInstructions()), NO_APPROVALS, "a missing canvas holds no docs yet");
      const first = await ordinary(client);
      assert.equal(first.setup, SETUP_NOTE);
      assert.equal(first.standing_docs, undefined);
      assert.deepEqual(await call(client, "tessel_docs_refresh"), { instructions_version: NO_VERSION, instructions: [], skills: [], requested: [], setup: SETUP_NOTE });

      const saved = await call(client, "tessel_doc_save", { name: "house-style", kind: "doc", body: DOC_BODY, pinned: true });
      const pages = engine.pages();
      assert.deepEqual(pages.map((p) => p.title), ["Agent memory guide", "House style"]);
      assert.deepEqual(saved, { name: "house-style", kind: "doc", approval: "none", updated_at: pages[1].updated_at });
      const [guide] = pages;
      assert.equal(guide.blocks[0].text,
        '{"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", "when_to_use": "read this FIRST when unsure how to use Tessel\'s agent memory \\u2014 where things go, what to save, naming, pinning, repo sync", "v": 1}');
      assert.deepEqual(guide.blocks[1], { order: 1, block_type: "heading_1", text: "How agents use Tessel as memory (the operating manual)" });
      const read = await call(client, "tessel_doc_get", { name: "agent-memory-guide" });
      assert.ok(read.body.startsWith("# How agents use Tessel as memory (the operating manual)\n\nThis canvas is the SYSTEM CANVAS"));
      assert.equal((await ordinary(client)).setup, undefined);
    }, { engine: { docs: false } });
  });

  test("a pinned doc is requested until approved, then an instruction in the refresh, the digest and the next start", async () => {
    const engine = await startEngine({ docs: false });
    let session;
    try {
      session = await connect(["--engine-url", engine.url]);
      const { client } = session;
      await ordinary(client); // the first digest build: nothing saved yet
      await call(client, "tessel_doc_save", { name: "house-style", kind: "doc", body: DOC_BODY, pinned: true });
      assert.deepEqual(await call(client, "tessel_docs_refresh"), {
        instructions_version: NO_VERSION, instructions: [], skills: [], requested: [{ name: "house-style", kind: "doc", state: "not approved" }],
      });

      const page = engine.pages().find((p) => p.title === "House style");
      engine.approve(page.page_id);
      const approved = engine.pages().find((p) => p.title === "House style");
      assert.deepEqual(await call(client, "tessel_docs_refresh"), {
        instructions_version: instructionsVersion([`house-style|doc|${approved.page_id}|${approved.updated_at}`]),
        instructions: [{ name: "house-style", body: DOC_BODY }], skills: [], requested: [],
      });
      // The digest is due again on the 12th call after the first, the three doc tool calls
      // included: on the 9th ordinary one.
      const digests = [];
      for (let i = 0; i < 9; i++) digests.push((await ordinary(client)).standing_docs);
      assert.deepEqual(digests.slice(0, 8), Array(8).fill(undefined));
      const version = instructionsVersion([`house-style|doc|${page.page_id}|${page.updated_at}`]);
      const { as_of, ...digest } = digests[8];
      assert.match(as_of, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.deepEqual(digest, {
        note: DIGEST_NOTE, instructions_version: version, instructions: ["house-style"],
        skills: [], requested: [], docs: ["agent-memory-guide"],
      });
      await session.close();

      session = await connect(["--engine-url", engine.url]);
      assert.ok(session.client.getInstructions().endsWith("\n\n" + section([["house-style", DOC_BODY]], version)));
    } finally {
      if (session) await session.close();
      await engine.close();
    }
  });

  test("calls at once on a new canvas make one guide and one learnings log that keeps every lesson", async () => {
    await withSession([], async ({ engine, client }) => {
      const lessons = ["one", "two", "three", "four"];
      await Promise.all([
        ...lessons.map((lesson) => call(client, "tessel_learn", { lesson })),
        call(client, "tessel_doc_save", { name: "house-style", kind: "doc", body: DOC_BODY }),
      ]);
      assert.deepEqual(engine.pages().map((p) => p.title).sort(), ["Agent memory guide", "House style", "Learnings"]);
      const log = await call(client, "tessel_doc_get", { name: "learnings" });
      assert.deepEqual(log.body.split("\n").map((line) => line.slice(line.indexOf(": ") + 2)).sort(), lessons.sort());
    }, { engine: { docs: false } });
  });

  test("a stale save is refused and changes nothing", async () => {
    await withSession([], async ({ engine, client }) => {
      const before = await call(client, "tessel_doc_get", { name: "house-style" });
      // The user edits the doc in the app meanwhile.
      const sentinel = engine.pages()[0].blocks.find((b) => b.text.includes("__tessel_agent_doc__"));
      engine.edit(DOC_PAGE.page_id, [sentinel, { block_type: "paragraph", text: "Use US English." }]);
      const edited = engine.pages();
      const stale = await call(client, "tessel_doc_save", {
        name: "house-style", kind: "doc", body: "Write in Australian English.", expected_updated_at: before.updated_at,
      });
      assert.deepEqual(stale, { error: { type: "ToolInputError", message:
        "'house-style' changed since the version you revised — nothing was saved; read it again with tessel_doc_get, merge your change into the current text and save it with the new updated_at." } });
      assert.deepEqual(engine.pages(), edited);
    });
  });
});

describe("standing_docs on ordinary results", () => {
  test("on the first result and again after the configured number of calls", async () => {
    await withSession([], async ({ client }) => {
      const carried = [];
      for (let i = 0; i < 13; i++) carried.push((await ordinary(client)).standing_docs !== undefined);
      assert.deepEqual(carried.flatMap((c, i) => (c ? [i] : [])), [0, 12]);
    });
  });

  test("a slow docs canvas holds no call up longer than the build budget", async () => {
    await withSession([], async ({ engine, client }) => {
      engine.delay("agent_docs", 9000);
      const started = Date.now();
      const result = await client.callTool({ name: "tessel_search", arguments: { query: "x" } });
      const waited = Date.now() - started;
      assert.equal(result.isError ?? false, false);
      assert.equal(JSON.parse(onlyText(result)).standing_docs, undefined);
      assert.ok(waited >= 5500 && waited < 8000, `waited ${waited} ms`);
    });
  });

  test("respelled on compact like any result", async () => {
    const get = (args) => withSession(args, async ({ client }) => (await ordinary(client)).standing_docs);
    const full = await get([]);
    const compact = await get(["--profile", "compact"]);
    const version = instructionsVersion([`house-style|doc|${DOC_PAGE.page_id}|${DOC_PAGE.updated_at}`]);
    assert.deepEqual(full, { note: DIGEST_NOTE, instructions_version: version, instructions: ["house-style"], skills: [], requested: [], docs: [], as_of: full.as_of });
    assert.deepEqual(compact, {
      ...full,
      note: DIGEST_NOTE.replace("tessel_doc_get", "tessel_docs_read(op='get')").replaceAll("tessel_docs_refresh", "tessel_docs_read(op='refresh')"),
      as_of: compact.as_of,
    });
  });
});

describe("the start-up read tells the truth", () => {
  const approved = section([["house-style", DOC_BODY]],
    instructionsVersion([`house-style|doc|${DOC_PAGE.page_id}|${DOC_PAGE.updated_at}`]));
  const startedWith = async (prepare) => {
    const engine = await startEngine();
    const session = await (async () => {
      try {
        prepare(engine);
        return await connect(["--engine-url", engine.url]);
      } catch (e) {
        await engine.close();
        throw e;
      }
    })();
    const text = session.client.getInstructions();
    await session.close();
    await engine.close();
    return text;
  };

  test("a slow engine within the budget: the approved doc is shown", async () => {
    const text = await startedWith((engine) => engine.delay("agent_docs", 1000));
    assert.ok(text.endsWith("\n\n" + approved), text.slice(-300));
  });

  test("a scan cut by the page cap is not shown as the complete set", async () => {
    const text = await startedWith((engine) => {
      for (let i = 0; i < 50; i++) engine.addPage("agent_docs", { title: `note ${i}`, blocks: [{ block_type: "paragraph", text: "n" }] });
    });
    assert.equal(lastPart(text), couldNotRead("the docs canvas holds more than 50 pages"));
  });

  test("a scan cut by the start-up time is not shown as the complete set", async () => {
    const text = await startedWith((engine) => {
      for (let i = 0; i < 4; i++) engine.addPage("agent_docs", { title: `note ${i}`, blocks: [{ block_type: "paragraph", text: "n" }] });
      engine.delay("agent_docs", 1500);
    });
    // The request in flight when the six seconds run out is cut.
    assert.equal(lastPart(text), couldNotRead("the engine did not answer in time"));
  });
});

test("TESSEL_DOCS_CANVAS names the docs canvas when --docs-canvas is not given", async () => {
  await withSession([], async ({ engine, client }) => {
    await call(client, "tessel_learn", { lesson: "The build needs -j 8.", topic: "ci" });
    assert.deepEqual(engine.pages("agent_docs").map((p) => p.title), ["House style"]);
    assert.deepEqual(engine.pages("team_docs").map((p) => p.title), ["Agent memory guide", "Learnings"]);
  }, { env: serverEnv({ TESSEL_DOCS_CANVAS: "team_docs" }) });
});

test("a blank TESSEL_DOCS_CANVAS is no setting: the default docs canvas is read", async () => {
  await withSession([], async ({ client }) => {
    assert.deepEqual((await call(client, "tessel_doc_list")).docs.map((d) => d.name), ["house-style"]);
  }, { env: serverEnv({ TESSEL_DOCS_CANVAS: "  " }) });
});
