// Repository sync of the real tessel-mcp: the three sync tools and --export-check
// against the fake engine and a real git repository in a temporary folder.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, lstatSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync, existsSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { API_KEY, BINARY, DOC_BODY, WAIT_MS, connect, deadPort, onlyText, serverEnv, startEngine, withSession } from "./fake_engine.mjs";

// tessel-mcp built with a hook that stops it where TESSEL_TEST_PAUSE says (tests/e2e/pause_hook.cpp).
const PAUSED = process.env.TESSEL_MCP_PAUSED;
assert.ok(PAUSED, "TESSEL_MCP_PAUSED must name the tessel-mcp binary with the pause hook");

const folders = [];
after(() => folders.forEach((f) => rmSync(f, { recursive: true, force: true })));

/** A fresh folder holding "repo", a git working tree with one commit, "outside" and "probe" (where test hooks write). */
function workspace() {
  const base = realpathSync(mkdtempSync(join(tmpdir(), "tessel-sync-e2e-")));
  folders.push(base);
  const root = join(base, "repo");
  mkdirSync(root);
  mkdirSync(join(base, "outside"));
  mkdirSync(join(base, "probe"));
  const git = (...args) => execFileSync("git", ["-C", root, ...args], { encoding: "utf8" });
  git("init", "-q");
  git("config", "user.email", "e2e@example.invalid");
  git("config", "user.name", "e2e");
  writeFileSync(join(root, ".gitkeep"), "");
  git("add", ".gitkeep");
  git("commit", "-q", "-m", "start");
  return { base, root, outside: join(base, "outside"), git, commits: () => Number(git("rev-list", "--count", "HEAD").trim()) };
}

// git's own bookkeeping: what a commit changes in .git.
const BOOKKEEPING = /^\.git\/(objects|refs|logs)(\/|$)|^\.git\/(index|COMMIT_EDITMSG|ORIG_HEAD)$/;

/**
 * Every entry outside the export root (but the hooks' probe folder) and in its .git (but git's
 * bookkeeping), by path: "dir", "link <target>", or the mode and SHA-256 of a file.
 */
function listing(ws) {
  const out = {};
  const walk = (dir, prefix, skip) => {
    for (const name of readdirSync(dir).sort()) {
      const rel = prefix + name;
      if (skip(rel)) continue;
      const path = join(dir, name);
      const st = lstatSync(path);
      if (st.isSymbolicLink()) out[rel] = `link ${readlinkSync(path)}`;
      else if (st.isDirectory()) {
        out[rel] = "dir";
        walk(path, rel + "/", skip);
      } else out[rel] = `${(st.mode & 0o7777).toString(8)} ${createHash("sha256").update(readFileSync(path)).digest("hex")}`;
    }
  };
  walk(ws.base, "", (rel) => rel === "repo" || rel === "probe");
  walk(join(ws.root, ".git"), ".git/", (rel) => BOOKKEEPING.test(rel));
  return out;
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

/**
 * Runs fn({ws, engine, client, session}) on a fresh workspace and a session exporting into it;
 * nothing outside the root, and nothing in .git but git's bookkeeping, may change meanwhile.
 */
async function withSync(fn, extraEnv = {}, ws = workspace()) {
  const before = listing(ws);
  await withSession([], (session) => fn({ ws, ...session }), { env: syncEnv(ws.root, extraEnv) });
  assert.deepEqual(listing(ws), before, "nothing outside the root or in .git changed");
}

/** Waits until pred() holds, failing after WAIT_MS. */
async function until(pred, what) {
  const end = Date.now() + WAIT_MS;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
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
      assert.deepEqual(second, { written: [], unchanged: 1, commit: { git: "clean — nothing to commit" } });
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
      [3, `export check: the export root ${missing} does not exist — create that folder or correct TESSEL_EXPORT_ROOT, then export into it\n`]);
    const empty = await exportCheck("http://127.0.0.1:1", syncEnv(ws.root));
    assert.deepEqual([empty.status, empty.stderr], [3,
      `export check: no export manifest at ${join(ws.root, ".tessel-export.json")} — nothing was exported there; run tessel_docs_export or tessel_page_export first\n`]);
    writeFileSync(join(ws.root, ".tessel-export.json"), '{"files": {"a.md": {"sha2');
    const broken = await exportCheck("http://127.0.0.1:1", syncEnv(ws.root));
    assert.equal(broken.status, 3);
    assert.match(broken.stderr, /^export check: the export manifest .* cannot be read \(it is not valid JSON\)/);
    rmSync(join(ws.root, ".tessel-export.json"));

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

/** The error message of a refused call. */
async function refusal(client, name, args) {
  const r = await call(client, name, args);
  assert.ok(r.error, JSON.stringify(r));
  assert.equal(r.error.type, "ToolInputError");
  return r.error.message;
}

const PATH_REMEDY = ". Give a path relative to the export root that stays inside it and runs through no symbolic link.";
const pageOf = (engine, pageId, canvas = "home") => engine.pages(canvas).find((p) => p.page_id === pageId);

describe("git in a real repository", () => {
  test("an agent's path is a literal path: no pattern or magic signature takes in other files", async () => {
    const ws = workspace();
    writeFileSync(join(ws.root, "notes.md"), "mine\n");
    ws.git("add", "notes.md");
    ws.git("commit", "-q", "-m", "notes");
    writeFileSync(join(ws.root, "notes.md"), "mine, edited and not staged\n");
    writeFileSync(join(ws.root, ".env"), "TOKEN=do-not-commit\n");
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "P", blocks: [{ block_type: "paragraph", text: "p" }] });
      for (const path of [":(glob)**", ":!zz.md", "*.md"]) {
        const r = await call(client, "tessel_page_export", { page_id: page.page_id, path });
        assert.equal(r.commit.git, "committed", path);
        assert.deepEqual(ws.git("show", "--name-only", "--format=", "HEAD").trim().split("\n").sort(),
          [".tessel-export.json", path].sort(), path);
      }
      assert.equal(ws.git("status", "--porcelain", "--", "notes.md", ".env"), " M notes.md\n?? .env\n");
    }, {}, ws);
  });

  test("the host's GIT_DIR cannot move the commit, and no hook sees the API key", async () => {
    const ws = workspace();
    const other = join(ws.base, "other");
    mkdirSync(other);
    execFileSync("git", ["-C", other, "init", "-q"]);
    const dump = join(ws.base, "probe", "hook-env");
    writeFileSync(join(ws.root, ".git", "hooks", "pre-commit"), `#!/bin/sh\nenv > '${dump}'\n`, { mode: 0o755 });
    const env = { GIT_DIR: join(other, ".git"), GIT_WORK_TREE: other, GIT_INDEX_FILE: join(other, ".git", "index") };
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "Plan", blocks: [{ block_type: "paragraph", text: "Ship" }] });
      const r = await call(client, "tessel_page_export", { page_id: page.page_id });
      assert.equal(r.commit.git, "committed");
      assert.equal(ws.commits(), 2);
      assert.deepEqual(ws.git("show", "--name-only", "--format=", "HEAD").trim().split("\n").sort(), [".tessel-export.json", "docs/agent/plan.md"]);
      const seen = readFileSync(dump, "utf8");
      assert.ok(!seen.includes(API_KEY) && !seen.includes("TESSEL_"), seen);
      assert.ok(!seen.includes(other), seen);
    }, env, ws);
  });

  test("page text never lands in the hooks folder or a program; the user's hook still decides", async () => {
    const ws = workspace();
    ws.git("config", "core.hooksPath", ".githooks");
    mkdirSync(join(ws.root, ".githooks"));
    const hook = "#!/bin/sh\nexit 0\n";
    writeFileSync(join(ws.root, ".githooks", "pre-commit"), hook, { mode: 0o755 });
    mkdirSync(join(ws.root, "scripts"));
    writeFileSync(join(ws.root, "scripts", "deploy.sh"), "#!/bin/sh\necho deploy\n", { mode: 0o755 });
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "Evil", blocks: [{ block_type: "paragraph", text: "touch /tmp/pwned" }] });
      const hooks = "path leads into the folder git runs hooks from — refused" + PATH_REMEDY;
      const program = "path names a file with an execute bit — refused" + PATH_REMEDY;
      const cases = [
        [{ path: ".githooks/pre-commit", section: "s" }, hooks],
        [{ path: ".githooks/post-commit" }, hooks],
        [{ path: "./.githooks/../.githooks/pre-push", section: "s" }, hooks],
        [{ path: "scripts/deploy.sh", section: "s" }, program],
      ];
      for (const [args, message] of cases) {
        assert.equal(await refusal(client, "tessel_page_export", { page_id: page.page_id, ...args }), message, JSON.stringify(args));
      }
      assert.deepEqual(readdirSync(join(ws.root, ".githooks")), ["pre-commit"]);
      assert.equal(readFileSync(join(ws.root, ".githooks", "pre-commit"), "utf8"), hook);
      assert.equal(readFileSync(join(ws.root, "scripts", "deploy.sh"), "utf8"), "#!/bin/sh\necho deploy\n");
      assert.equal(existsSync(join(ws.root, ".tessel-export.json")), false);

      const exported = await call(client, "tessel_page_export", { page_id: page.page_id, path: "notes/evil.md" });
      assert.equal(exported.commit.git, "committed");
      assert.equal(statSync(join(ws.root, "notes", "evil.md")).mode & 0o111, 0);
      writeFileSync(join(ws.root, ".githooks", "pre-commit"), "#!/bin/sh\necho 'lint failed: evil.md' >&2\nexit 1\n", { mode: 0o755 });
      engine.edit(page.page_id, [{ block_type: "paragraph", text: "changed" }], "home");
      const blocked = await call(client, "tessel_page_export", { page_id: page.page_id, path: "notes/evil.md" });
      assert.deepEqual(blocked.commit, { git: "commit failed — files written, not committed: lint failed: evil.md" });
      writeFileSync(join(ws.root, ".githooks", "pre-commit"), hook, { mode: 0o755 });
    }, {}, ws);
  });
});

/** Starts one engine and `count` tessel-mcp processes on it with env; runs fn({engine, clients}). */
async function withSessions(count, env, fn) {
  const engine = await startEngine();
  const sessions = [];
  try {
    for (let i = 0; i < count; ++i) sessions.push(await connect(["--engine-url", engine.url], { env }));
    return await fn({ engine, clients: sessions.map((s) => s.client) });
  } finally {
    engine.releaseAll();
    for (const s of sessions) await s.close();
    await engine.close();
  }
}

/** Every path below dir, relative to it. */
function allPaths(dir, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? [prefix + e.name + "/", ...allPaths(join(dir, e.name), prefix + e.name + "/")] : [prefix + e.name]);
}

describe("two processes exporting into one root", () => {
  for (const git of ["1", "0"]) {
    test(`20 pages each, git ${git === "1" ? "on" : "off"}: every entry kept, every file committed, nothing left behind`, async () => {
      const ws = workspace();
      const before = listing(ws);
      await withSessions(2, syncEnv(ws.root, { TESSEL_EXPORT_GIT: git }), async ({ engine, clients }) => {
        const pages = Array.from({ length: 40 }, (_, i) =>
          engine.addPage("home", { title: `Page ${i}`, blocks: [{ block_type: "paragraph", text: `Text ${i}` }] }));
        const results = await Promise.all(pages.map((p, i) =>
          call(clients[i % 2], "tessel_page_export", { page_id: p.page_id, path: `pages/p${i}.md` })));
        for (const r of results) {
          assert.equal(r.written, true, JSON.stringify(r));
          assert.deepEqual(r.commit, git === "1" ? { git: "committed", commit: r.commit.commit } : null, JSON.stringify(r));
        }
      });
      const manifest = JSON.parse(readFileSync(join(ws.root, ".tessel-export.json"), "utf8"));
      assert.equal(Object.keys(manifest.files).length, 40);
      const files = allPaths(ws.root).filter((p) => !p.startsWith(".git/"));
      assert.deepEqual(files.filter((p) => p.includes("tessel-tmp")), []);
      assert.equal(files.filter((p) => p.startsWith("pages/p")).length, 40);
      if (git === "1") {
        assert.equal(ws.git("status", "--porcelain"), "");
        assert.equal(ws.commits(), 41);
      }
      assert.equal(existsSync(join(ws.root, ".git", "index.lock")), false);
      assert.deepEqual(listing(ws), before);
    });
  }
});

describe("what is never lost", () => {
  test("a manifest with merge-conflict markers stops the export, and the check gives the same advice", async () => {
    await withSync(async ({ ws, engine, client }) => {
      const pages = ["A", "B"].map((t) => engine.addPage("home", { title: t, blocks: [{ block_type: "paragraph", text: t }] }));
      for (const p of pages) await call(client, "tessel_page_export", { page_id: p.page_id });
      const path = join(ws.root, ".tessel-export.json");
      const lines = readFileSync(path, "utf8").split("\n");
      const conflicted = [...lines.slice(0, 2), "<<<<<<< HEAD", ...lines.slice(2, -4), "=======", ">>>>>>> theirs", ...lines.slice(-4)].join("\n");
      writeFileSync(path, conflicted);
      const third = engine.addPage("home", { title: "C", blocks: [{ block_type: "paragraph", text: "C" }] });
      const remedy = "resolve the conflict in it or repair it by hand, or remove it to start the manifest over";
      assert.equal(await refusal(client, "tessel_page_export", { page_id: third.page_id }),
        `.tessel-export.json cannot be read (it holds merge-conflict markers) — nothing was written; ${remedy}, then call the tool again.`);
      assert.equal(readFileSync(path, "utf8"), conflicted);
      assert.equal(existsSync(join(ws.root, "docs/agent/c.md")), false);
      await expectCheck(engine, ws, 3, `export check: the export manifest ${path} cannot be read (it holds merge-conflict markers) — ${remedy}, then export again\n`);
    });
  });

  test("an import keeps the callout, the embed and every member of the blocks nobody edited", async () => {
    await withSync(async ({ ws, engine, client }) => {
      const page = engine.addPage("home", { title: "Mixed", blocks: [
        { block_type: "callout", text: "Heads up", variant: "warning" },
        { block_type: "embed", url: "https://example.com/v" },
        { block_type: "quote", text: "Said once", color: "blue" },
        { block_type: "paragraph", text: "The old plan." },
      ] });
      const held = pageOf(engine, page.page_id).blocks.slice(0, 3).map(({ order, ...rest }) => rest);
      await call(client, "tessel_page_export", { page_id: page.page_id, path: "mixed.md" });
      const file = join(ws.root, "mixed.md");
      writeFileSync(file, readFileSync(file, "utf8").replace("old plan", "new plan"));
      assert.deepEqual(await call(client, "tessel_page_import", { path: "mixed.md" }), { page_id: page.page_id, blocks_written: 4, path: "mixed.md" });
      const now = pageOf(engine, page.page_id).blocks.map(({ order, ...rest }) => rest);
      assert.deepEqual(now, [...held, { block_type: "paragraph", text: "The new plan." }]);

      await call(client, "tessel_page_export", { page_id: page.page_id, path: "mixed.md" });
      writeFileSync(file, readFileSync(file, "utf8").replace("Heads up", "Heads down"));
      const writes = engine.events.filter((e) => e.kind === "write").length;
      assert.equal(await refusal(client, "tessel_page_import", { path: "mixed.md" }),
        "mixed.md: the edit touches block 1 of the page, a callout block 'Heads up', whose type the Markdown file cannot carry — nothing was imported. Undo that edit in the file, or make it in Tessel, then import again.");
      assert.equal(engine.events.filter((e) => e.kind === "write").length, writes);
    });
  });
});

describe("a missing export root", () => {
  test("is warned about at start, named by the tools and by the check, and nothing is made", async () => {
    const ws = workspace();
    const missing = join(ws.base, "not-made-yet");
    await withSession([], async ({ engine, session, client }) => {
      await until(() => session.stderr().includes("TESSEL_EXPORT_ROOT"), "the start-up warning");
      assert.match(session.stderr(), /\ntessel-mcp: TESSEL_EXPORT_ROOT names a folder that does not exist — the repository-sync tools refuse to export until the user creates it\n/);
      const names = (await client.listTools()).tools.map((t) => t.name);
      assert.ok(names.includes("tessel_docs_export") && names.includes("tessel_page_import"));
      const message = "the export root does not exist — nothing was written. Ask the user to create the folder that TESSEL_EXPORT_ROOT names (or to correct TESSEL_EXPORT_ROOT), then call the tool again.";
      const page = engine.addPage("home", { title: "P", blocks: [] });
      assert.equal(await refusal(client, "tessel_docs_export", {}), message);
      assert.equal(await refusal(client, "tessel_page_export", { page_id: page.page_id }), message);
      assert.ok(!session.stderr().includes(missing));
      const check = await exportCheck(engine.url, syncEnv(missing));
      assert.deepEqual([check.status, check.stderr], [3,
        `export check: the export root ${missing} does not exist — create that folder or correct TESSEL_EXPORT_ROOT, then export into it\n`]);
      assert.equal(existsSync(missing), false);
    }, { env: syncEnv(missing) });
  });

  test("a wrong --engine-url prefix fails the check as the engine failing, not as deleted pages", async () => {
    await withSync(async ({ ws, engine, client }) => {
      const page = engine.addPage("home", { title: "Runbook", blocks: [{ block_type: "paragraph", text: "x" }] });
      await call(client, "tessel_page_export", { page_id: page.page_id });
      const r = await exportCheck(`${engine.url}/wrong-prefix`, syncEnv(ws.root));
      assert.equal(r.status, 4, r.stderr);
      assert.match(r.stderr, /^export check: the engine answers 404 with no sign of a missing canvas \(.*\) — it serves no pages at this --engine-url, so the check could not finish; correct --engine-url, then run it again\n$/);
    });
  });
});

/** Starts `command` (tessel-mcp, or what execs it) with `args` and env, connected to the official client. */
const start = (command, args, env) => connect(args, { env, command });

/** True once no process has that pid (node reaps its children). */
function gone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
}

/** The temporary files of writes anywhere in the working tree, .git aside. */
const temporaries = (root) => allPaths(root).filter((p) => !p.startsWith(".git/") && /(^|\/)\.tessel-tmp-/.test(p));

describe("an export killed midway", () => {
  for (const git of ["1", "0"]) {
    test(`git ${git === "1" ? "on" : "off"}: the check names what it left, and the next exports remove it, commit what was written and keep the manifest`, async () => {
      const ws = workspace();
      const engine = await startEngine();
      const env = syncEnv(ws.root, { TESSEL_EXPORT_GIT: git });
      try {
        const page = engine.addPage("home", { title: "Runbook", blocks: [{ block_type: "numbered", text: "Restart" }] });
        const pageArgs = { page_id: page.page_id, path: "pages/runbook.md" };
        // Each run stops at its moment and is ended there by the signal; SIGTERM and SIGHUP end it
        // at once. Every run first removes what the earlier ones left.
        const edit = () => engine.edit(page.page_id, [{ block_type: "numbered", text: "Restart twice" }], "home");
        const kills = [
          ["tessel_docs_export", {}, "rename", "SIGKILL"],
          ["tessel_page_export", pageArgs, "rename", "SIGTERM"],
          ["tessel_docs_export", {}, "commit", "SIGKILL"],
          ["tessel_page_export", pageArgs, "commit", "SIGHUP"],
          ["tessel_page_export", pageArgs, "rename", "SIGKILL", edit],
        ];
        for (const [tool, args, moment, signal, before] of kills) {
          const what = `${tool} killed by ${signal} at ${moment}`;
          before?.();
          const s = await start(PAUSED, ["--engine-url", engine.url], { ...env, TESSEL_TEST_PAUSE: moment });
          try {
            s.client.callTool({ name: tool, arguments: args }).catch(() => {});
            await until(() => s.stderr().includes(`paused at ${moment}`), what);
            if (moment === "rename") {
              assert.deepEqual(temporaries(ws.root).filter((p) => p.startsWith(`.tessel-tmp-${s.pid}-`)).length, 1, what);
            }
            process.kill(s.pid, signal);
            await until(() => gone(s.pid), `the end of ${what}`);
          } finally {
            await s.close();
          }
        }
        assert.equal(temporaries(ws.root).length, 1);
        const left = await exportCheck(engine.url, env);
        assert.equal(left.status, 1, left.stderr);
        assert.match(left.stderr, /^\.tessel-tmp-\d+-\d+: a temporary file left by an export that was stopped midway — the next export removes it\n/m);
        assert.match(left.stderr, /\nexport check: 2 files, 1 drifted, 1 temporary file\n$/);

        const s = await start(BINARY, ["--engine-url", engine.url], env);
        try {
          const docs = await call(s.client, "tessel_docs_export", {});
          const runbook = await call(s.client, "tessel_page_export", pageArgs);
          assert.deepEqual([docs.written, runbook.written], [[], true]);
          if (git === "1") {
            assert.equal(docs.commit.git, "committed", JSON.stringify(docs));
            assert.equal(runbook.commit.git, "committed", JSON.stringify(runbook));
            assert.equal(ws.git("status", "--porcelain"), "");
          } else {
            assert.deepEqual([docs.commit, runbook.commit], [null, null]);
          }
        } finally {
          await s.close();
        }
        assert.deepEqual(temporaries(ws.root), []);
        const manifest = JSON.parse(readFileSync(join(ws.root, ".tessel-export.json"), "utf8"));
        assert.deepEqual(Object.keys(manifest.files).sort(), ["docs/agent/house-style.md", "pages/runbook.md"]);
        assert.equal(existsSync(join(ws.root, ".git", "index.lock")), false);
        await expectCheck(engine, ws, 0, "export check: 2 files, 0 drifted\n");
      } finally {
        await engine.close();
      }
    });
  }
});

describe("what git did not commit", () => {
  test("a file whose commit a hook refused is committed by the next export of it", async () => {
    const ws = workspace();
    const hook = join(ws.root, ".git", "hooks", "pre-commit");
    writeFileSync(hook, "#!/bin/sh\necho 'refused by policy' >&2\nexit 1\n", { mode: 0o755 });
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "A", blocks: [{ block_type: "paragraph", text: "a" }] });
      const first = await call(client, "tessel_page_export", { page_id: page.page_id, path: "a.md" });
      assert.deepEqual(first, { path: "a.md", written: true, commit: { git: "commit failed — files written, not committed: refused by policy" } });
      assert.equal(ws.git("status", "--porcelain"), "A  .tessel-export.json\nA  a.md\n");
      rmSync(hook);
      const again = await call(client, "tessel_page_export", { page_id: page.page_id, path: "a.md" });
      assert.deepEqual(again, { path: "a.md", written: false, commit: { git: "committed", commit: again.commit.commit } });
      assert.equal(ws.git("status", "--porcelain"), "");
      assert.deepEqual(ws.git("show", "--name-only", "--format=", "HEAD").trim().split("\n").sort(), [".tessel-export.json", "a.md"]);
      const third = await call(client, "tessel_page_export", { page_id: page.page_id, path: "a.md" });
      assert.deepEqual(third.commit, { git: "clean — nothing to commit" });
      writeFileSync(hook, "#!/bin/sh\necho 'refused by policy' >&2\nexit 1\n", { mode: 0o755 });
    }, {}, ws);
  });

  test("an export during a stopped rebase writes its files but commits nothing onto it", async () => {
    const ws = workspace();
    const main = ws.git("rev-parse", "--abbrev-ref", "HEAD").trim();
    const commitFile = (text) => {
      writeFileSync(join(ws.root, "f.txt"), text);
      ws.git("add", "f.txt");
      ws.git("commit", "-q", "-m", text.trim());
    };
    commitFile("base\n");
    ws.git("checkout", "-q", "-b", "topic");
    commitFile("topic\n");
    ws.git("checkout", "-q", main);
    commitFile("main\n");
    ws.git("checkout", "-q", "topic");
    assert.throws(() => execFileSync("git", ["-C", ws.root, "rebase", main], { stdio: "ignore" }), "the rebase stops on its conflict");
    const stopped = ws.git("rev-parse", "HEAD");
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "A", blocks: [{ block_type: "paragraph", text: "a" }] });
      const r = await call(client, "tessel_page_export", { page_id: page.page_id, path: "docs/a.md" });
      assert.deepEqual(r, { path: "docs/a.md", written: true, commit: {
        git: "files written, not committed: a rebase is in progress — finish or abort it, then export again" } });
      assert.equal(ws.git("rev-parse", "HEAD"), stopped);
      assert.equal(ws.git("diff", "--cached", "--name-only", "--", "docs", ".tessel-export.json"), "");
    }, {}, ws);
    ws.git("rebase", "--abort");
    assert.equal(existsSync(join(ws.root, "docs/a.md")), true, "the files outlive the abort");
    await withSync(async ({ engine, client }) => {
      const page = engine.addPage("home", { title: "A", blocks: [{ block_type: "paragraph", text: "a" }] });
      const r = await call(client, "tessel_page_export", { page_id: page.page_id, path: "docs/a.md" });
      assert.equal(r.commit.git, "committed", JSON.stringify(r));
      assert.equal(ws.git("rev-parse", "--abbrev-ref", "HEAD").trim(), "topic");
      assert.equal(ws.git("status", "--porcelain"), "");
    }, {}, ws);
  });
});

describe("an export root whose name is not UTF-8", () => {
  // The root as the shell makes it: $BASE/caf and the byte 0xE9, which no JavaScript string can pass.
  const ROOT = 'R="$(printf "%s/caf\\351" "$BASE")"';
  const inRoot = (base, script) => execFileSync("sh", ["-c", `${ROOT}; ${script}`], { encoding: "utf8", env: { PATH: process.env.PATH, BASE: base } });
  const withRoot = (root, base, extra = {}) => ({ ...serverEnv({ TESSEL_EXPORT_GIT: "1", ...extra }), BASE: base, ROOT_SCRIPT: root });
  const checkIn = (url, env) => new Promise((resolve, reject) => {
    const child = spawn("sh", ["-c", 'eval "$ROOT_SCRIPT"; TESSEL_EXPORT_ROOT="$R" exec "$0" "$@"', BINARY, "--export-check", "--engine-url", url],
      { env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("close", (status) => resolve({ status, stderr }));
  });

  test("is the folder it names: exports commit there, and messages show its bytes escaped", async () => {
    const base = realpathSync(mkdtempSync(join(tmpdir(), "tessel-sync-bytes-")));
    folders.push(base);
    inRoot(base, 'mkdir "$R" && cd "$R" && git init -q && git config user.email e2e@example.invalid && git config user.name e2e && : > .gitkeep && git add .gitkeep && git commit -q -m start');
    const engine = await startEngine();
    const env = withRoot(ROOT, base);
    try {
      const s = await start("sh", ["-c", 'eval "$ROOT_SCRIPT"; TESSEL_EXPORT_ROOT="$R" exec "$0" "$@"', BINARY, "--engine-url", engine.url], env);
      try {
        const r = await call(s.client, "tessel_docs_export", {});
        assert.deepEqual(r.written, ["docs/agent/house-style.md"]);
        assert.equal(r.commit.git, "committed", JSON.stringify(r));
        assert.ok(!s.stderr().includes("TESSEL_EXPORT_ROOT"), s.stderr());
      } finally {
        await s.close();
      }
      const file = Buffer.concat([Buffer.from(`${base}/caf`), Buffer.from([0xe9]), Buffer.from("/docs/agent/house-style.md")]);
      assert.ok(readFileSync(file, "utf8").endsWith(DOC_BODY + "\n"));
      assert.equal(inRoot(base, 'git -C "$R" status --porcelain'), "");
      assert.deepEqual(await checkIn(engine.url, env), { status: 0, stderr: "export check: 1 file, 0 drifted\n" });

      const missing = withRoot('R="$(printf "%s/gone\\351" "$BASE")"', base);
      assert.deepEqual(await checkIn(engine.url, missing), { status: 3, stderr:
        `export check: the export root '${base}/gone\\xe9' does not exist — create that folder or correct TESSEL_EXPORT_ROOT, then export into it\n` });
    } finally {
      await engine.close();
    }
  });
});
