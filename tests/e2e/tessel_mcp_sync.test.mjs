// Repository sync of the real tessel-mcp: the three sync tools and --export-check
// against the fake engine and a real git repository in a temporary folder.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync, existsSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { API_KEY, BINARY, DOC_BODY, deadPort, onlyText, serverEnv, withSession } from "./fake_engine.mjs";

const folders = [];
after(() => folders.forEach((f) => rmSync(f, { recursive: true, force: true })));

/** A fresh folder holding "repo", a git working tree with one commit, and "outside". */
function workspace() {
  const base = realpathSync(mkdtempSync(join(tmpdir(), "tessel-sync-e2e-")));
  folders.push(base);
  const root = join(base, "repo");
  mkdirSync(root);
  mkdirSync(join(base, "outside"));
  const git = (...args) => execFileSync("git", ["-C", root, ...args], { encoding: "utf8" });
  git("init", "-q");
  git("config", "user.email", "e2e@example.invalid");
  git("config", "user.name", "e2e");
  writeFileSync(join(root, ".gitkeep"), "");
  git("add", ".gitkeep");
  git("commit", "-q", "-m", "start");
  return { base, root, outside: join(base, "outside"), git, commits: () => Number(git("rev-list", "--count", "HEAD").trim()) };
}

const syncEnv = (root, extra = {}) => serverEnv({ TESSEL_EXPORT_ROOT: root, TESSEL_EXPORT_GIT: "1", ...extra });

/** Calls a tool and answers its parsed result, or {error} for an error result. */
async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  const value = JSON.parse(onlyText(r));
  assert.equal(r.isError ?? false, "error" in value, JSON.stringify(value));
  return value;
}

/** Runs --export-check (without blocking the fake engine) and answers {status, stderr, stdout}. */
function exportCheck(url, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, ["--export-check", "--engine-url", url], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("close", (status) => resolve({ status, stdout, stderr }));
  });
}

/** Runs fn({ws, engine, client}) on a fresh workspace and a session exporting into it. */
async function withSync(fn, extraEnv = {}, ws = workspace()) {
  await withSession([], (session) => fn({ ws, ...session }), { env: syncEnv(ws.root, extraEnv) });
}

/** Expects --export-check on the workspace to exit with status and print exactly stderr. */
async function expectCheck(engine, ws, status, stderr) {
  const r = await exportCheck(engine.url, syncEnv(ws.root));
  assert.deepEqual([r.status, r.stderr], [status, stderr]);
}

const CLEAN = "export check: 1 file, 0 drifted\n";

describe("docs export", () => {
  test("writes the docs with a manifest in one commit; a second export is unchanged and commits nothing", async () => {
    await withSync(async ({ ws, engine, client }) => {
      const first = await call(client, "tessel_docs_export", {});
      assert.deepEqual(first.written, ["docs/agent/house-style.md"]);
      assert.equal(first.unchanged, 0);
      assert.equal(first.commit.git, "committed");
      assert.match(first.commit.commit, /^[0-9a-f]{7,}$/);
      assert.equal(ws.commits(), 2);
      assert.deepEqual(ws.git("show", "--name-only", "--format=", "HEAD").trim().split("\n").sort(),
        [".tessel-export.json", "docs/agent/house-style.md"]);
      const file = readFileSync(join(ws.root, "docs/agent/house-style.md"), "utf8");
      assert.equal(file,
        "---\ntessel_export: v1\nkind: doc\nname: house-style\ntitle: House style\npage_id: doc-1\n" +
        "canvas: agent_docs\nv: 1\nupdated_at: 2024-05-01T10:00:00Z\npinned: True\n---\n\n" + DOC_BODY + "\n");
      const manifest = JSON.parse(readFileSync(join(ws.root, ".tessel-export.json"), "utf8"));
      assert.deepEqual(Object.keys(manifest.files), ["docs/agent/house-style.md"]);
      assert.equal(manifest.files["docs/agent/house-style.md"].page_id, "doc-1");

      const second = await call(client, "tessel_docs_export", { message: "again" });
      assert.deepEqual(second, { written: [], unchanged: 1, commit: { git: "nothing to commit" } });
      assert.equal(ws.commits(), 2);

      await expectCheck(engine, ws, 0, CLEAN);
    });
  });

  test("TESSEL_EXPORT_DIR and TESSEL_EXPORT_GIT are honoured", async () => {
    await withSync(async ({ ws, client }) => {
      const result = await call(client, "tessel_docs_export", {});
      assert.deepEqual(result, { written: ["handbook/agents/house-style.md"], unchanged: 0, commit: null });
      assert.equal(ws.commits(), 1);
    }, { TESSEL_EXPORT_DIR: "/handbook/agents/", TESSEL_EXPORT_GIT: "off" });
  });
});

describe("page export and import", () => {
  test("a page goes into a marked section of a human file; the rest stays byte for byte", async () => {
    const ws = workspace();
    const head = "# Project\r\n\r\nWritten by people.\t \r\n\r\n";
    const tail = "\r\n\r\n## Notes\r\nAlso by people, no final line break";
    const begin = "<!-- tessel:begin name=status -->";
    const end = "<!-- tessel:end name=status -->";
    writeFileSync(join(ws.root, "README.md"), `${head}${begin}\nold\n${end}${tail}`);
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "Status", blocks: [{ block_type: "bulleted", text: "All green" }] });
      const result = await call(client, "tessel_page_export", { page_id: page.page_id, path: "README.md", section: "status" });
      assert.equal(result.path, "README.md");
      assert.equal(result.written, true);
      assert.equal(result.commit.git, "committed");
      assert.equal(readFileSync(join(ws.root, "README.md"), "utf8"), `${head}${begin}\n- All green\n${end}${tail}`);
      await expectCheck(engine, ws, 0, CLEAN);
    }, {}, ws);
  });

  test("a file edited by hand fails the check, and its import reaches the engine", async () => {
    await withSync(async ({ ws, engine, client }) => {
      const page = engine.addPage("home", { title: "Runbook", blocks: [{ block_type: "numbered", text: "Restart" }] });
      const exported = await call(client, "tessel_page_export", { page_id: page.page_id });
      assert.equal(exported.path, "docs/agent/runbook.md");
      const file = join(ws.root, exported.path);
      writeFileSync(file, readFileSync(file, "utf8") + "1. Check the logs\n");

      await expectCheck(engine, ws, 1, "docs/agent/runbook.md: edited in the repository\nexport check: 1 file, 1 drifted\n");

      const imported = await call(client, "tessel_page_import", { path: exported.path });
      assert.deepEqual(imported, { page_id: page.page_id, blocks_written: 2, path: "docs/agent/runbook.md" });
      const now = engine.pages("home").find((p) => p.page_id === page.page_id);
      assert.deepEqual(now.blocks.map((b) => [b.block_type, b.text]), [["numbered", "Restart"], ["numbered", "Check the logs"]]);

      await expectCheck(engine, ws, 0, CLEAN);
    });
  });

  test("a page changed in the engine since the export makes the import refuse as stale", async () => {
    await withSync(async ({ ws, engine, client }) => {
      const page = engine.addPage("home", { title: "Plan", blocks: [{ block_type: "paragraph", text: "Ship" }] });
      await call(client, "tessel_page_export", { page_id: page.page_id, path: "plan.md" });
      writeFileSync(join(ws.root, "plan.md"), readFileSync(join(ws.root, "plan.md"), "utf8") + "\nAnd tell.\n");
      engine.edit(page.page_id, [{ block_type: "paragraph", text: "Ship on Monday" }], "home");
      const writes = engine.events.filter((e) => e.kind === "write").length;

      const refused = await call(client, "tessel_page_import", { path: "plan.md" });
      assert.deepEqual(refused, { error: { type: "ToolInputError", message:
        "plan.md changed in Tessel since it was exported, so importing would overwrite that change — " +
        "export it again, merge your edits into the new file, then import it." } });
      assert.equal(engine.events.filter((e) => e.kind === "write").length, writes);
      assert.equal(engine.pages("home").find((p) => p.page_id === page.page_id).blocks[0].text, "Ship on Monday");

      await expectCheck(engine, ws, 1, "plan.md: edited in the repository\nexport check: 1 file, 1 drifted\n");
    });
  });

  test("traversal, absolute paths and links out of the root are refused and write nothing", async () => {
    const ws = workspace();
    symlinkSync(ws.outside, join(ws.root, "out"));
    const remedy = ". Give a path relative to the export root that stays inside it and runs through no symbolic link.";
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "X", blocks: [{ block_type: "paragraph", text: "x" }] });
      const cases = [
        ["traversal", "../../../../etc/cron.d/x", "path escapes TESSEL_EXPORT_ROOT — refused"],
        ["traversal to a sibling", "../outside/x.md", "path escapes TESSEL_EXPORT_ROOT — refused"],
        ["an absolute path", join(ws.outside, "x.md"), "path escapes TESSEL_EXPORT_ROOT — refused"],
        ["a link out of the root", "out/x.md", "path escapes TESSEL_EXPORT_ROOT (via symlink) — refused"],
      ];
      for (const [name, path, message] of cases) {
        for (const [tool, args] of [["tessel_page_export", { page_id: page.page_id, path }], ["tessel_page_import", { path }]]) {
          const r = await call(client, tool, args);
          assert.deepEqual(r, { error: { type: "ToolInputError", message: message + remedy } }, `${name} ${tool}`);
        }
      }
      assert.deepEqual(readdirSync(ws.outside), []);
      assert.equal(existsSync(join(ws.root, ".tessel-export.json")), false);
      assert.equal(ws.commits(), 1);
    }, {}, ws);
  });
});

describe("--export-check", () => {
  test("cannot pass on nothing, and an unreachable engine has its own status", async () => {
    const ws = workspace();
    const none = await exportCheck("http://127.0.0.1:1", serverEnv());
    assert.deepEqual([none.status, none.stderr], [3, "export check: TESSEL_EXPORT_ROOT is not set — nothing to check\n"]);
    const missing = join(ws.base, "missing");
    const gone = await exportCheck("http://127.0.0.1:1", syncEnv(missing));
    assert.deepEqual([gone.status, gone.stderr],
      [3, `export check: the export root ${missing} is not a folder — correct TESSEL_EXPORT_ROOT, or export into it first\n`]);
    const empty = await exportCheck("http://127.0.0.1:1", syncEnv(ws.root));
    assert.deepEqual([empty.status, empty.stderr], [3,
      `export check: no export manifest at ${join(ws.root, ".tessel-export.json")} — nothing was exported there; run tessel_docs_export or tessel_page_export first\n`]);
    writeFileSync(join(ws.root, ".tessel-export.json"), '{"files": {"a.md": {"sha2');
    const broken = await exportCheck("http://127.0.0.1:1", syncEnv(ws.root));
    assert.equal(broken.status, 3);
    assert.match(broken.stderr, /^export check: the export manifest .* cannot be read \(it is not valid JSON\)/);

    await withSync(async ({ client }) => {
      await call(client, "tessel_docs_export", {});
    }, {}, ws);
    const port = await deadPort();
    const down = await exportCheck(`http://127.0.0.1:${port}`, syncEnv(ws.root));
    assert.equal(down.status, 4, down.stderr);
    assert.match(down.stderr, /^export check: the Tessel engine is unreachable or failing \(.*\) — the check could not finish; start Tessel or check the API key, then run it again\n$/);
    for (const r of [none, gone, empty, broken, down]) assert.ok(!r.stderr.includes(API_KEY) && !r.stdout.includes(API_KEY));
  });

  test("--help names the exit statuses", () => {
    const help = execFileSync(BINARY, ["--help"], { encoding: "utf8", env: serverEnv() });
    assert.match(help.replace(/\s+/g, " "), /0 clean, 1 drifted, 3 not configured or unusable \(no root folder, no readable manifest\), 4 engine unreachable or failing/);
  });
});
