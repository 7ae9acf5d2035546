// The command line of the real tessel-mcp, and the API key kept out of its output.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { API_KEY, BINARY, connect, serverEnv, startEngine, withSession } from "./fake_engine.mjs";

const run = (args, env = serverEnv()) =>
  spawnSync(BINARY, args, { env, encoding: "utf8", timeout: 60_000, input: "" });

describe("the command line", () => {
  test("--help documents every option and exits 0", () => {
    const r = run(["--help"]);
    assert.equal(r.status, 0, r.stderr);
    for (const option of ["--profile", "--readonly", "--strict", "--tool-concurrency", "--name",
      "--engine-url", "--docs-canvas", "--manifest", "--instructions", "--export-check", "--version"]) {
      assert.ok(r.stdout.includes(option), option);
    }
    // Every environment variable the program reads.
    for (const name of ["TESSEL_API_KEY", "TESSEL_DOCS_CANVAS", "TESSEL_EXPORT_ROOT", "TESSEL_EXPORT_GIT", "TESSEL_EXPORT_DIR"]) {
      assert.ok(r.stdout.includes(name), name);
    }
  });

  const bad = [
    ["an unknown option", ["--bogus"]],
    ["an unknown profile", ["--profile", "huge"]],
    ["a concurrency that is no number", ["--tool-concurrency", "many"]],
    ["a malformed engine URL", ["--engine-url", "ftp://127.0.0.1:1"]],
    ["two exclusive actions", ["--manifest", "--instructions"]],
    ["an empty value after '=', which would take the next option as the value", ["--docs-canvas=", "--instructions"]],
    ["an empty name after '='", ["--name=", "--version"]],
    ["a blank docs canvas", ["--docs-canvas", "  ", "--instructions"]],
  ];
  for (const [name, args] of bad) {
    test(`${name}: exit status 2 and a message on stderr`, () => {
      const r = run(args);
      assert.equal(r.status, 2);
      assert.match(r.stderr, /^tessel-mcp: \S/);
      assert.equal(r.stdout, "");
    });
  }

  test("--manifest --profile compact prints the compact tools as a JSON list", () => {
    const r = run(["--manifest", "--profile", "compact"]);
    assert.equal(r.status, 0, r.stderr);
    const entries = JSON.parse(r.stdout);
    assert.ok(Array.isArray(entries));
    const read = entries.find((e) => e.name === "tessel_page_read");
    assert.deepEqual(Object.keys(read), ["name", "title", "description", "input_schema", "annotations", "writes", "members", "ops"]);
    assert.equal(read.title, "Read pages");
    assert.deepEqual(read.ops, { list: "tessel_page_list", get: "tessel_page_get", removed: "tessel_page_removed" });
    assert.deepEqual(read.members, ["tessel_page_list", "tessel_page_get", "tessel_page_removed"]);
    assert.deepEqual(read.input_schema.properties.op.enum, ["list", "get", "removed", "grammar"]);
    const search = entries.find((e) => e.name === "tessel_search");
    assert.deepEqual([search.members, search.ops], [["tessel_search"], {}]);
  });

  test("--instructions prints the text; compact ends with the alias paragraph", () => {
    const full = run(["--instructions"]);
    assert.equal(full.status, 0, full.stderr);
    assert.match(full.stdout, /^Tessel is the user's local knowledge graph\./);
    const compact = run(["--instructions", "--profile", "compact"]);
    assert.equal(compact.status, 0, compact.stderr);
    const aliases = "Older docs and notes may name the member tools directly; on this connection they map as: ";
    const paragraph = compact.stdout.slice(compact.stdout.lastIndexOf(aliases));
    assert.match(paragraph, /^Older docs .*: tessel_neighborhood → tessel_graph op=neighborhood; .*tessel_doc_get → tessel_docs_read op=get\.\n$/s);
  });
});

describe("--name", () => {
  const names = [
    ["no --name gives tessel", [], "tessel"],
    ["--name NAME", ["--name", "work-notes"], "work-notes"],
    ["--name=NAME", ["--name=notes of Ann"], "notes of Ann"],
  ];
  for (const [name, args, announced] of names) {
    test(`${name}: the server's name in the handshake`, async () => {
      await withSession(args, async ({ client }) => {
        assert.equal(client.getServerVersion().name, announced);
      });
    });
  }
});

describe("the API key", () => {
  test("never appears on stdout or stderr", async () => {
    for (const args of [["--help"], ["--manifest"], ["--instructions"], ["--version"], ["--engine-url", "bad"]]) {
      const r = run(args);
      assert.ok(!r.stdout.includes(API_KEY) && !r.stderr.includes(API_KEY), args.join(" "));
    }
    // A session whose key the engine refuses, and one whose calls fail.
    const seen = [];
    await withSession([], async ({ engine, client, session }) => {
      engine.script("tessel_search", () => ({ status: 500, body: { detail: `boom for Bearer ${API_KEY}` } }));
      for (const name of ["tessel_search", "tessel_answer"]) {
        seen.push(JSON.stringify(await client.callTool({ name, arguments: { query: "x", question: "y" } })));
      }
      seen.push(session.stderr());
      // The key reached the engine as the bearer token, and only there.
      assert.ok(engine.requests.every((r) => r.auth === `Bearer ${API_KEY}`));
    });
    const engine = await startEngine({ key: "tsk_another_key" });
    const session = await connect(["--engine-url", engine.url]);
    try {
      const result = await session.client.callTool({ name: "tessel_search", arguments: { query: "x" } });
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, /401/);
      seen.push(JSON.stringify(result), session.stderr());
    } finally {
      await session.close();
      await engine.close();
    }
    for (const text of seen) assert.ok(!text.includes(API_KEY), text);
  });
});
