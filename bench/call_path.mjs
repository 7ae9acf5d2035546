// tessel-mcp's engine call path driven through the binary with the official
// MCP client, against the end-to-end tests' fake engine:
// - hostile: 200 tessel_learn and 200 tessel_search calls through a proxy that
//   drops kept connections (after some answers at once, and as some next
//   requests arrive, which then never reach the engine); counts the failures
//   by what they tell the agent, and the writes the engine applied.
// - in flight: 16 and 64 calls at once against a tool that takes 1 ms, beside
//   bare HTTP from node (keep-alive, as many sockets as calls at once): calls
//   per second, their ratio, and the connections each opened.
//
//   TESSEL_MCP=build/ci/tessel-mcp node bench/call_path.mjs
//
// Needs tests/e2e/node_modules (scripts/setup.sh --with-e2e).
import http from "node:http";
import net from "node:net";
import { connect, onlyText, startEngine } from "../tests/e2e/fake_engine.mjs";

// A proxy to `port` that drops kept connections: after an answer, with
// probability `atOnce` it closes shortly after; when the next request arrives,
// with probability `onNext` it closes without passing the request on.
async function hostileProxy(port, { atOnce = 0.1, onNext = 0.15, seed = 7 } = {}) {
  let state = seed;
  const random = () => (state = (state * 48271) % 2147483647) / 2147483647;
  const server = net.createServer((client) => {
    const upstream = net.connect(port, "127.0.0.1");
    let answered = false;
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on("data", (d) => {
      if (answered && random() < onNext) return end();
      answered = false;
      upstream.write(d);
    });
    upstream.on("data", (d) => {
      client.write(d);
      if (!answered && random() < atOnce) setImmediate(end);
      answered = true;
    });
    for (const s of [client, upstream]) {
      s.on("error", end);
      s.on("close", end);
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// What a failed call told the agent, by kind.
function kindOf(message) {
  if (message.includes("may have APPLIED")) return "told the write may have been APPLIED";
  if (message.includes("cannot be told")) return "told whether the write was applied cannot be told";
  if (message.includes("a read is safe to retry")) return "told a read is safe to retry";
  return message;
}

async function hostile() {
  const engine = await startEngine();
  const proxy = await hostileProxy(engine.port);
  const session = await connect(["--engine-url", proxy.url]);
  try {
    for (const [tool, args] of [
      ["tessel_learn", (i) => ({ lesson: `lesson ${i}` })],
      ["tessel_search", (i) => ({ query: `q${i}` })],
    ]) {
      const writesBefore = engine.events.filter((e) => e.kind === "write").length;
      const failures = new Map();
      let ok = 0;
      for (let i = 0; i < 200; i++) {
        const r = await session.client.callTool({ name: tool, arguments: args(i) });
        if (!r.isError) {
          ok++;
          continue;
        }
        const kind = kindOf(JSON.parse(onlyText(r)).error.message);
        failures.set(kind, (failures.get(kind) ?? 0) + 1);
      }
      const writes = engine.events.filter((e) => e.kind === "write").length - writesBefore;
      console.log(`${tool}: ${ok} of 200 answered, ${200 - ok} failed; the engine applied ${writes} writes`);
      for (const [kind, n] of failures) console.log(`  ${n} ${kind}`);
    }
  } finally {
    await session.close();
    proxy.close();
    await engine.close();
  }
}

// Calls per second of `width` loops making `each` calls with `call`.
async function rate(width, each, call) {
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: width }, async () => {
    for (let i = 0; i < each; i++) await call();
  }));
  return (width * each) / (Number(process.hrtime.bigint() - start) / 1e9);
}

async function inFlight(width) {
  const each = Math.ceil(4000 / width);
  const engine = await startEngine();
  engine.script("tessel_search", () => new Promise((resolve) => setTimeout(() => resolve({ hits: [] }), 1)));
  const connections = new Set();
  // Bare HTTP: the same route, kept-alive sockets, as many as calls at once.
  const agent = new http.Agent({ keepAlive: true, maxSockets: width });
  const body = JSON.stringify({ arguments: { query: "q" }, context: {}, canvas: "home" });
  const post = () =>
    new Promise((resolve, reject) => {
      const req = http.request(
        `${engine.url}/v1/tools/tessel_search`,
        { method: "POST", agent, headers: { Authorization: "Bearer tsk_e2e_0123456789abcdef0123456789abcdef", "Content-Type": "application/json" } },
        (res) => {
          connections.add(res.socket);
          res.resume();
          res.on("end", resolve);
        },
      );
      req.on("error", reject);
      req.end(body);
    });
  await post();
  const bare = await rate(width, each, post);
  agent.destroy();
  const bareConnections = connections.size;

  const session = await connect(["--engine-url", engine.url, "--tool-concurrency", String(width)]);
  try {
    const call = async () => {
      const r = await session.client.callTool({ name: "tessel_search", arguments: { query: "q" } });
      if (r.isError) throw new Error(onlyText(r));
    };
    const before = engine.toolConnections();
    await call();
    const ours = await rate(width, each, call);
    const fresh = engine.toolConnections() - before;
    console.log(
      `${width} in flight: bare HTTP ${bare.toFixed(0)}/s on ${bareConnections} connections; ` +
        `tessel-mcp ${ours.toFixed(0)}/s (${(ours / bare).toFixed(2)} of bare) on ${fresh} connections ` +
        `for ${width * each + 1} calls (${((fresh * 1000) / (width * each + 1)).toFixed(1)} per 1,000)`,
    );
  } finally {
    await session.close();
    await engine.close();
  }
}

await hostile();
for (const width of [16, 64]) await inFlight(width);
