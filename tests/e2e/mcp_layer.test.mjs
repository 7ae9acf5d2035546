// The official MCP client drives the test server of our MCP layer over stdio.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const SERVER = process.env.MCP_E2E_SERVER;
assert.ok(SERVER, "MCP_E2E_SERVER must name the test server binary");

async function connect() {
  const transport = new StdioClientTransport({ command: SERVER, args: [], stderr: "pipe" });
  const client = new Client({ name: "e2e-client", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

test("a client session from connect to close", async () => {
  const client = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: "e2e-server", version: "9.8.7" });
    assert.equal(client.getInstructions(), "Test server.");
    assert.deepEqual(client.getServerCapabilities(), {
      prompts: { listChanged: false },
      tools: { listChanged: false },
    });

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["echo", "refuse", "crash", "hang", "flood"],
    );
    assert.deepEqual(tools[0], {
      name: "echo",
      title: "Echo",
      description: "Returns its text.",
      inputSchema: {
        type: "object",
        properties: { text: { type: "string" } },
        required: ["text"],
      },
      annotations: { readOnlyHint: true },
    });

    const text = "é — 😀 \u2028 end";
    assert.deepEqual(await client.callTool({ name: "echo", arguments: { text } }), {
      content: [{ type: "text", text }],
      isError: false,
    });
    assert.deepEqual(await client.callTool({ name: "refuse", arguments: {} }), {
      content: [{ type: "text", text: "refused" }],
      isError: true,
    });

    assert.deepEqual(await client.listPrompts(), {
      prompts: [
        {
          name: "greet",
          description: "Greets someone.",
          arguments: [{ name: "who", required: true }],
        },
      ],
    });
    assert.deepEqual(await client.getPrompt({ name: "greet", arguments: { who: "Zoë" } }), {
      description: "Tessel: greet",
      messages: [{ role: "user", content: { type: "text", text: "Hello, Zoë!" } }],
    });

    await assert.rejects(client.getPrompt({ name: "nope" }), (e) => {
      assert.equal(e.code, -32602);
      assert.equal(e.message, "MCP error -32602: unknown prompt 'nope'");
      return true;
    });
    await assert.rejects(client.callTool({ name: "crash", arguments: {} }), (e) => {
      assert.equal(e.code, -32603);
      assert.equal(e.message, "MCP error -32603: Internal error");
      return true;
    });
    await client.ping();
  } finally {
    await client.close();
  }
});

// The raw server process, for what the client package hides.
function start(env = {}) {
  const child = spawn(SERVER, [], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  let buf = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  return { child, lines, send: (m) => child.stdin.write(JSON.stringify(m) + "\n") };
}

async function until(pred) {
  while (!pred()) await new Promise((r) => setImmediate(r));
}

test("SIGTERM ends the server promptly, also during a tool call", async () => {
  const { child, lines, send } = start();
  send({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "hang", arguments: {} } });
  send({ jsonrpc: "2.0", id: 2, method: "ping" });
  await until(() => lines.length === 1);
  assert.equal(lines[0], '{"jsonrpc": "2.0", "id": 2, "result": {}}');
  const started = Date.now();
  child.kill("SIGTERM");
  const [code, signal] = await once(child, "exit");
  assert.equal(signal, "SIGTERM");
  assert.equal(code, null);
  assert.ok(Date.now() - started < 2000);
});

test("end of input abandons a stuck call after the grace and exits 0", async () => {
  const { child, lines, send } = start({ MCP_E2E_GRACE_MS: "100" });
  send({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "hang", arguments: {} } });
  child.stdin.end();
  const [code] = await once(child, "exit");
  assert.equal(code, 0);
  assert.deepEqual(lines, []);
});

test("end of input ends the server while the host reads none of a large answer", async () => {
  const child = spawn(SERVER, [], { env: { ...process.env, MCP_E2E_GRACE_MS: "100" }, stdio: ["pipe", "pipe", "pipe"] });
  child.stdout.pause();
  const call = (id, size) => ({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "flood", arguments: { size } } });
  child.stdin.write(JSON.stringify(call(1, 8 << 20)) + "\n");
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }) + "\n");
  child.stdin.end();
  const started = Date.now();
  const [code] = await once(child, "exit");
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 5000);
});

test("a batch is served on 2025-03-26 only", async () => {
  for (const [version, batched] of [["2025-03-26", true], ["2025-06-18", false], ["2025-11-25", false]]) {
    const { child, lines, send } = start();
    send({ jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "c", version: "1" } } });
    await until(() => lines.length === 1);
    child.stdin.write(JSON.stringify([
      { jsonrpc: "2.0", id: 1, method: "ping" },
      { jsonrpc: "2.0", method: "notifications/initialized" },
      { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "echo", arguments: { text: "b" } } },
    ]) + "\n");
    await until(() => lines.length === 2);
    child.stdin.end();
    await once(child, "exit");
    const answer = JSON.parse(lines[1]);
    if (batched) {
      assert.deepEqual(answer, [
        { jsonrpc: "2.0", id: 1, result: {} },
        { jsonrpc: "2.0", id: 2, result: { content: [{ type: "text", text: "b" }], isError: false } },
      ]);
    } else {
      assert.deepEqual(answer, { jsonrpc: "2.0", error: { code: -32600, message: "Invalid Request" } });
    }
  }
});

test("a batch answer stays within the line limit: its largest result becomes an error result", async () => {
  const { child, lines, send } = start();
  send({ jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "c", version: "1" } } });
  await until(() => lines.length === 1);
  const sizes = { 1: 4_000_000, 2: 4_600_000, 3: 4_400_000 };
  child.stdin.write(JSON.stringify(Object.entries(sizes).map(([id, size]) => (
    { jsonrpc: "2.0", id: Number(id), method: "tools/call", params: { name: "flood", arguments: { size } } }
  ))) + "\n");
  await until(() => lines.length === 2);
  child.stdin.end();
  await once(child, "exit");
  assert.ok(lines[1].length + 1 <= 9 * 1024 * 1024, `a line of ${lines[1].length + 1} bytes`);
  const answers = JSON.parse(lines[1]);
  assert.deepEqual(answers.map((a) => a.id).sort(), [1, 2, 3]);
  for (const answer of answers) {
    if (answer.id === 2) {
      assert.equal(answer.result.isError, true);
      assert.equal(JSON.parse(answer.result.content[0].text).error.type, "ResultTooLarge");
    } else {
      assert.deepEqual(answer.result, { content: [{ type: "text", text: "x".repeat(sizes[answer.id]) }], isError: false });
    }
  }
});

test("a host that stops reading our output but keeps our input open: the server ends", async () => {
  const { child, send } = start();
  child.stdout.destroy();
  send({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "echo", arguments: { text: "lost" } } });
  const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
  const [code, signal] = await once(child, "exit");
  clearTimeout(timer);
  assert.equal(signal, null, "still running 20 s later");
  assert.equal(code, 0);
});
