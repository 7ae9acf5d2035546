// A scripted Tessel engine on 127.0.0.1 for the end-to-end tests of tessel-mcp,
// and the helpers that start the real binary against it with the official client.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const BINARY = process.env.TESSEL_MCP;
assert.ok(BINARY, "TESSEL_MCP must name the tessel-mcp binary");

export const API_KEY = "tsk_e2e_0123456789abcdef0123456789abcdef";
export const WHOAMI = { role: "editor", scopes: ["read", "write"], features: [] };
export const SENTINEL =
  '{"__tessel_agent_doc__": 1, "name": "house-style", "kind": "doc", "pinned": true, "v": 1}';
export const DOC_PAGE = {
  page_id: "doc-1",
  title: "House style",
  updated_at: "2024-05-01T10:00:00Z",
};
export const DOC_BODY = "Write in British English.";
export const CONNECT_TIMEOUT_MS = 60_000;
// Every wait for an event has this limit; on a loaded machine a start can take seconds.
export const WAIT_MS = 60_000;

// The route of a tool run: POST /v1/tools/{name}.
const TOOL_ROUTE = /^\/v1\/tools\/([^/?]+)$/;
// The page routes: /v1/canvases/{canvas}/pages[/{page_id}].
const PAGE_ROUTE = /^\/v1\/canvases\/([^/?]+)\/pages(?:\/([^/?]+))?$/;

/**
 * Starts the engine. Tool runs answer {"received": body} unless scripted:
 * script(name, fn) makes fn(body, run) give the result (it may return a promise;
 * an object {status, body} with a numeric status answers that status), and
 * hold(name) keeps every run of that tool open until the test releases it.
 * Pages live in memory by canvas (the page routes list, read, create, update
 * with expected_updated_at, 409 when stale, and delete them); a canvas that
 * holds no page answers the missing-canvas signal. `delays` maps a canvas to
 * the milliseconds each of its page requests takes (engine.delay changes it),
 * `creationDelays` to the milliseconds each page creation takes on top.
 * engine.holdWrites(pageId) makes every update of that page hang until
 * engine.releaseWrites(pageId) (each hung update is an event "held-write").
 * With `pages` false the engine serves no pages: every page route answers 404
 * without the missing-canvas signal. Every run start and end is appended to
 * `events`, in order.
 */
export async function startEngine({ key = API_KEY, docs = true, delays = {}, creationDelays = {}, pages = true } = {}) {
  const pageDelays = new Map(Object.entries(delays));
  const createDelays = new Map(Object.entries(creationDelays));
  // Page id -> the releases of its hung updates; a held page's updates wait for them.
  const heldWrites = new Map();
  const requests = [];
  const events = [];
  const scripts = new Map();
  const held = new Set();
  const waiters = [];
  const openRuns = new Set();

  const record = (event) => {
    events.push(event);
    for (const w of [...waiters]) {
      if (w.pred(event)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(event);
      }
    }
  };

  // Pages by canvas, in creation order; a canvas exists once it holds a page.
  // updated_at moves on with every write, as the app's would.
  const canvases = new Map();
  let clock = Date.parse("2024-05-01T10:00:00Z");
  const stamp = () => new Date((clock += 1000)).toISOString();
  let nextId = 1;
  const detailOf = (page) => structuredClone(page);
  const rowOf = (page) => ({ page_id: page.page_id, title: page.title, updated_at: page.updated_at });
  const putPage = (canvas, page) => {
    if (!canvases.has(canvas)) canvases.set(canvas, new Map());
    canvases.get(canvas).set(page.page_id, page);
    return page;
  };
  if (docs) {
    putPage("agent_docs", {
      ...DOC_PAGE,
      blocks: [
        { order: 1, block_type: "paragraph", text: DOC_BODY },
        { order: 0, block_type: "paragraph", text: SENTINEL },
      ],
      instruction: { state: "approved" },
    });
  }
  const missingCanvas = { status: 404, body: { detail: "canvas not found" }, headers: { "X-Tessel-Error": "canvas_not_found" } };
  const numbered = (blocks) => (blocks ?? []).map((b, i) => ({ order: i, ...b }));

  const pageRoute = (method, canvas, pageId, body) => {
    const pages = canvases.get(canvas);
    if (method === "GET" && pageId === undefined) {
      if (!pages) return canvas === "home" ? { status: 200, body: { pages: [], has_more: false } } : missingCanvas;
      const limit = Number(new URL(body.url, "http://engine").searchParams.get("limit") ?? 50);
      const all = [...pages.values()];
      return { status: 200, body: { pages: all.slice(0, limit).map(rowOf), has_more: all.length > limit } };
    }
    if (method === "POST" && pageId === undefined) {
      const parsed = JSON.parse(body.text);
      const page = putPage(canvas, {
        page_id: `page-${nextId++}`,
        title: parsed.title,
        updated_at: stamp(),
        blocks: numbered(parsed.blocks),
        instruction: { state: "none" },
      });
      record({ kind: "write", method, canvas, page_id: page.page_id });
      return { status: 201, body: detailOf(page) };
    }
    const page = pages?.get(pageId);
    if (!page) return pages ? { status: 404, body: { detail: "page not found" } } : missingCanvas;
    if (method === "GET") return { status: 200, body: detailOf(page) };
    if (method === "PUT") {
      const parsed = JSON.parse(body.text);
      if (parsed.expected_updated_at !== page.updated_at) {
        return { status: 409, body: { detail: "the page changed since expected_updated_at", updated_at: page.updated_at } };
      }
      page.title = parsed.title;
      page.blocks = numbered(parsed.blocks);
      page.updated_at = stamp();
      // An edit undoes an approval until the user reviews the page again.
      if (page.instruction.state === "approved") page.instruction.state = "changed";
      record({ kind: "write", method, canvas, page_id: pageId });
      return { status: 200, body: detailOf(page) };
    }
    if (method === "DELETE") {
      pages.delete(pageId);
      record({ kind: "write", method, canvas, page_id: pageId });
      return { status: 204, body: null };
    }
    return { status: 405, body: { detail: "method not allowed" } };
  };

  // The connections that carried tool runs.
  const toolSockets = new Set();

  const route = async (req, body) => {
    const url = new URL(req.url, "http://engine");
    if (req.headers.authorization !== `Bearer ${key}`) {
      return { status: 401, body: { detail: "invalid API key" } };
    }
    if (req.method === "GET" && url.pathname === "/v1/whoami") return { status: 200, body: WHOAMI };
    const p = PAGE_ROUTE.exec(url.pathname);
    if (p && !pages) return { status: 404, body: { detail: "no such route" } };
    if (p) {
      const canvas = decodeURIComponent(p[1]);
      const pageId = p[2] === undefined ? undefined : decodeURIComponent(p[2]);
      const ms = (pageDelays.get(canvas) ?? 0) + (req.method === "POST" && pageId === undefined ? createDelays.get(canvas) ?? 0 : 0);
      if (ms > 0) await new Promise((resolve) => setTimeout(resolve, ms));
      if (req.method === "PUT" && heldWrites.has(pageId)) {
        const applied = await new Promise((resolve) => {
          heldWrites.get(pageId).push(resolve);
          record({ kind: "held-write", canvas, page_id: pageId });
        });
        if (!applied) return { status: 503, body: { detail: "the engine is stopping" } };
      }
      return pageRoute(req.method, canvas, pageId, { url: req.url, text: body });
    }
    const m = TOOL_ROUTE.exec(url.pathname);
    if (req.method === "POST" && m) {
      toolSockets.add(req.socket);
      const tool = decodeURIComponent(m[1]);
      const parsed = JSON.parse(body);
      const run = { tool, body: parsed, args: parsed.arguments };
      record({ kind: "start", ...run });
      let result = { received: parsed };
      if (held.has(tool)) {
        await new Promise((resolve) => {
          run.release = resolve;
          openRuns.add(run);
          record({ kind: "held", ...run, run });
        });
        openRuns.delete(run);
      }
      if (scripts.has(tool)) result = await scripts.get(tool)(parsed, run);
      record({ kind: "end", ...run });
      if (result && typeof result.status === "number") return result;
      return { status: 200, body: result };
    }
    return { status: 404, body: { detail: "no such route" } };
  };

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      requests.push({ method: req.method, path: req.url, auth: req.headers.authorization, body });
      const answer = await route(req, body);
      res.writeHead(answer.status, { "Content-Type": "application/json", ...(answer.headers ?? {}) });
      res.end(answer.body === null ? "" : JSON.stringify(answer.body));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    events,
    script: (tool, fn) => scripts.set(tool, fn),
    hold: (tool) => held.add(tool),
    /** The tool runs the engine has seen start, in order. */
    starts: () => events.filter((e) => e.kind === "start"),
    toolRequests: () => requests.filter((r) => r.method === "POST" && TOOL_ROUTE.test(r.path)),
    /** How many connections have carried tool runs so far. */
    toolConnections: () => toolSockets.size,
    /** The pages of a canvas, in creation order (copies); [] for a canvas that does not exist. */
    pages: (canvas = "agent_docs") => [...(canvases.get(canvas)?.values() ?? [])].map(detailOf),
    /** Makes every page request of a canvas take `ms` milliseconds (0: none). */
    delay(canvas, ms) {
      pageDelays.set(canvas, ms);
    },
    /** Sets a page's approval state, as the user does in the app. */
    approve(pageId, state = "approved", canvas = "agent_docs") {
      canvases.get(canvas).get(pageId).instruction.state = state;
    },
    /** Edits a page as the user would in the app: new blocks, a new updated_at. */
    edit(pageId, blocks, canvas = "agent_docs") {
      const page = canvases.get(canvas).get(pageId);
      page.blocks = numbered(blocks);
      page.updated_at = stamp();
    },
    /** Adds a page to a canvas (made when missing) and returns its detail. */
    addPage(canvas, { title, blocks, state = "none" }) {
      return detailOf(putPage(canvas, { page_id: `page-${nextId++}`, title, updated_at: stamp(), blocks: numbered(blocks), instruction: { state } }));
    },
    /** Resolves with the first event, past or future, that matches. */
    waitFor(pred, what = "an engine event") {
      const seen = events.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS).unref();
      });
    },
    /** Makes every update of the page hang until releaseWrites(pageId). */
    holdWrites(pageId) {
      if (!heldWrites.has(pageId)) heldWrites.set(pageId, []);
    },
    /** Lets the page's hung updates through (applied) and stops holding new ones. */
    releaseWrites(pageId) {
      for (const release of heldWrites.get(pageId) ?? []) release(true);
      heldWrites.delete(pageId);
    },
    releaseAll() {
      for (const run of openRuns) run.release();
    },
    async close() {
      for (const run of openRuns) run.release();
      for (const releases of heldWrites.values()) for (const release of releases) release(false);
      heldWrites.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** A loopback port with nothing listening on it. */
export async function deadPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** The environment tessel-mcp runs in: no export root unless given. */
export function serverEnv(extra = {}) {
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: process.env.HOME ?? "/tmp", TESSEL_API_KEY: API_KEY };
  return { ...env, ...extra };
}

/**
 * Starts tessel-mcp with the given arguments and connects the official client.
 * Returns {client, pid, stderr(), close()}; close() also ends the process. With
 * `command` another program starts (tessel-mcp built otherwise, or a shell that
 * execs it, so that the pid is tessel-mcp's).
 */
export async function connect(args, { env = serverEnv(), command = BINARY } = {}) {
  const transport = new StdioClientTransport({ command, args, env, stderr: "pipe" });
  let stderr = "";
  transport.stderr.setEncoding("utf8");
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "tessel-e2e", version: "1.0.0" });
  await client.connect(transport, { timeout: CONNECT_TIMEOUT_MS });
  const pid = transport.pid;
  return {
    client,
    pid,
    stderr: () => stderr,
    async close() {
      await client.close();
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    },
  };
}

/**
 * The JSON text the server writes: ", " and ": " separators, non-ASCII as
 * \uXXXX escapes, keys in insertion order.
 */
export function jsonText(v) {
  if (Array.isArray(v)) return "[" + v.map(jsonText).join(", ") + "]";
  if (v !== null && typeof v === "object") {
    return "{" + Object.entries(v).map(([k, x]) => jsonText(k) + ": " + jsonText(x)).join(", ") + "}";
  }
  if (typeof v === "string") {
    return JSON.stringify(v).replace(/[\u0080-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  }
  return JSON.stringify(v);
}

/** The text of a call result's one text content, with \u escapes in lower case. */
export function onlyText(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text.replace(/\\u([0-9A-Fa-f]{4})/g, (_, h) => "\\u" + h.toLowerCase());
}

/** The instructions version of a set of approved docs: 12 hex digits. */
export function instructionsVersion(lines) {
  return createHash("sha256").update([...lines].sort().join("\n"), "utf8").digest("hex").slice(0, 12);
}

/**
 * Runs fn({engine, session, client}) against a fresh engine and a fresh
 * tessel-mcp started with `args` (the engine URL is added); everything is shut
 * down afterwards, also when fn fails.
 */
export async function withSession(args, fn, { env, engine: engineOptions } = {}) {
  const engine = await startEngine(engineOptions);
  let session;
  try {
    session = await connect(["--engine-url", engine.url, ...args], { env: env ?? serverEnv() });
    return await fn({ engine, session, client: session.client });
  } finally {
    engine.releaseAll();
    if (session) await session.close();
    await engine.close();
  }
}
