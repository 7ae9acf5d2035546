// The real tessel-mcp on the descriptors hosts give it: socketpairs (what a
// Node host gives a child) or pipes; a host that stops reading; a stderr that
// nobody reads, that is closed, or whose reader has gone.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { open } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { StringDecoder } from "node:string_decoder";
import { BINARY, WAIT_MS, serverEnv, startEngine } from "./fake_engine.mjs";

const CHANNELS = ["socketpair", "pipe"];
const INITIALIZE = {
  jsonrpc: "2.0",
  id: 0,
  method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "stdio-e2e", version: "1" } },
};
const INITIALIZED = { jsonrpc: "2.0", method: "notifications/initialized" };
const request = (id, method, params) => ({ jsonrpc: "2.0", id, method, ...(params ? { params } : {}) });
const call = (id, name, args = {}) => request(id, "tools/call", { name, arguments: args });

// A named pipe opened at both ends; each open waits for the other.
async function fifo(dir, name) {
  const path = join(dir, name);
  execFileSync("mkfifo", [path]);
  const [read, write] = await Promise.all([open(path, "r"), open(path, "w")]);
  return { read, write };
}

// Reads a file handle until end of file, handing each chunk of text to `take`.
async function readAll(handle, take) {
  const buf = Buffer.alloc(1 << 16);
  const text = new StringDecoder("utf8");
  for (;;) {
    const { bytesRead } = await handle.read(buf, 0, buf.length, null);
    if (bytesRead === 0) return;
    take(text.write(buf.subarray(0, bytesRead)));
  }
}

/**
 * Starts tessel-mcp against `engine` with stdin and stdout on `channels`
 * ("socketpair" or "pipe"). Its output is read unless `readOutput` is false.
 * `stderr`: "read"; "unread" (a pipe read only once readStderr() is called);
 * "closed" (the descriptor is closed, as `2>&-` does); "gone" (a pipe whose
 * reader closed it before the start).
 */
async function start(engine, { channels, readOutput = true, stderr = "read" }) {
  const dir = mkdtempSync(join(tmpdir(), "tessel-stdio-"));
  const ours = []; // the test's ends, closed at the end
  const theirs = []; // the child's ends, closed once it has them
  const stdio = [];
  let input, output, errPipe;
  if (channels === "pipe") {
    input = await fifo(dir, "in");
    output = await fifo(dir, "out");
    stdio.push(input.read.fd, output.write.fd);
    theirs.push(input.read, output.write);
    ours.push(input.write, output.read);
  } else {
    stdio.push("pipe", "pipe");
  }
  if (stderr === "unread" || stderr === "gone") {
    errPipe = await fifo(dir, "err");
    stdio.push(errPipe.write.fd);
    theirs.push(errPipe.write);
    if (stderr === "gone") await errPipe.read.close();
    else ours.push(errPipe.read);
  } else {
    stdio.push(stderr === "read" ? "pipe" : "ignore");
  }
  const args = ["--engine-url", engine.url];
  const child =
    stderr === "closed"
      ? spawn("/bin/sh", ["-c", 'exec "$0" "$@" 2>&-', BINARY, ...args], { env: serverEnv(), stdio })
      : spawn(BINARY, args, { env: serverEnv(), stdio });
  for (const handle of theirs) await handle.close();

  const answers = new Map();
  let pending = "";
  const takeOutput = (text) => {
    pending += text;
    for (let lf; (lf = pending.indexOf("\n")) >= 0; pending = pending.slice(lf + 1)) {
      const answer = JSON.parse(pending.slice(0, lf));
      answers.set(answer.id, answer);
    }
  };
  let errText = "";
  const takeStderr = (text) => (errText += text);
  if (channels === "pipe") {
    if (readOutput) readAll(output.read, takeOutput);
  } else if (readOutput) {
    child.stdout.setEncoding("utf8").on("data", takeOutput);
  } else {
    child.stdout.pause();
  }
  if (stderr === "read") child.stderr.setEncoding("utf8").on("data", takeStderr);

  let writing = Promise.resolve();
  child.stdin?.on("error", () => {}); // a server that has ended takes no more input
  let exit = null;
  const exited = once(child, "exit").then(([code, signal]) => (exit = { code, signal }));
  // Waits for `pred`, failing at once when the process has ended first.
  const until = async (pred, what) => {
    const limit = Date.now() + WAIT_MS;
    while (!pred()) {
      assert.equal(exit, null, `the process ended (${JSON.stringify(exit)}) before ${what}; stderr: ${errText}`);
      assert.ok(Date.now() < limit, `timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  return {
    child,
    answers,
    exited,
    stderr: () => errText,
    // Queues the messages without waiting for a server that may have stopped reading.
    send(...messages) {
      const text = messages.map((m) => JSON.stringify(m) + "\n").join("");
      if (channels === "pipe") writing = writing.then(() => input.write.write(text)).catch(() => {});
      else child.stdin.write(text);
    },
    async endInput() {
      if (channels === "pipe") await writing.then(() => input.write.close());
      else child.stdin.end();
    },
    readStderr() {
      readAll(errPipe.read, takeStderr);
    },
    answer: async (id) => {
      await until(() => answers.has(id), `the answer to ${id}`);
      return answers.get(id);
    },
    until,
    // Ends the process if it still runs; the test's ends are closed.
    async stop() {
      if (exit === null) child.kill("SIGKILL");
      await exited;
      for (const handle of ours) await handle.close().catch(() => {});
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs fn(host, engine) against a fresh engine and tessel-mcp; both are ended afterwards.
async function withHost(options, fn) {
  const engine = await startEngine();
  const host = await start(engine, options);
  try {
    return await fn(host, engine);
  } finally {
    await host.stop();
    await engine.close();
  }
}

// Resolves with the exit, or fails once `ms` have passed without one.
function exitWithin(host, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`still running ${ms} ms after ${what}`)), ms);
  });
  return Promise.race([host.exited, late]).finally(() => clearTimeout(timer));
}

describe("stdin and stdout", () => {
  for (const channels of CHANNELS) {
    test(`${channels}: serves a session and ends at end of input`, async () => {
      await withHost({ channels }, async (host) => {
        host.send(INITIALIZE, INITIALIZED, request(1, "tools/list"), request(2, "ping"));
        assert.equal((await host.answer(0)).result.serverInfo.name, "tessel");
        assert.ok((await host.answer(1)).result.tools.length > 0);
        assert.deepEqual((await host.answer(2)).result, {});
        await host.endInput();
        assert.deepEqual(await exitWithin(host, WAIT_MS, "end of input"), { code: 0, signal: null });
      });
    });

    test(`${channels}: a host that stops reading and closes our input ends the process after the grace`, async () => {
      await withHost({ channels, readOutput: false }, async (host) => {
        // Far more answers than the channel holds, written on the reader's own thread.
        const lists = Array.from({ length: 199 }, (_, i) => request(i + 1, "tools/list"));
        host.send(INITIALIZE, INITIALIZED, ...lists);
        await host.endInput();
        // The grace is two seconds; the bound leaves room for a busy machine.
        const exit = await exitWithin(host, 30_000, "the host closed our input");
        assert.deepEqual(exit, { code: 0, signal: null });
      });
    });
  }
});

describe("stderr", () => {
  for (const channels of CHANNELS) {
    test(`${channels}: a stderr pipe nobody reads drops log lines, and says how many once it drains`, async () => {
      await withHost({ channels, stderr: "unread" }, async (host) => {
        host.send(INITIALIZE, INITIALIZED);
        await host.answer(0);
        // Each failure logs a warning of some 2 KB: far more than the pipe holds.
        const unknown = "tessel_no_such_tool_" + "x".repeat(2000);
        const calls = Array.from({ length: 200 }, (_, i) => call(i + 1, unknown));
        host.send(...calls, request(201, "ping"));
        for (let id = 1; id <= 200; id++) assert.equal((await host.answer(id)).result.isError, true, `call ${id}`);
        assert.deepEqual((await host.answer(201)).result, {});

        host.readStderr();
        await host.until(() => host.stderr().length > 0, "the first lines on stderr");
        host.send(call(202, "tessel_after_the_flood"), request(203, "ping"));
        await host.answer(203);
        const notice = /\ntessel-mcp: (\d+) log lines dropped: stderr was full\n[^\n]* tool tessel_after_the_flood failed: /;
        await host.until(() => notice.test(host.stderr()), "the count of dropped lines");
        assert.ok(Number(notice.exec(host.stderr())[1]) > 0);
      });
    });
  }

  const broken = [
    ["closed (2>&-)", "closed"],
    ["a pipe whose reader has gone before the start", "gone"],
  ];
  for (const [name, stderr] of broken) {
    test(`stderr ${name}: serves normally`, async () => {
      await withHost({ channels: "socketpair", stderr }, async (host, engine) => {
        host.send(INITIALIZE, INITIALIZED, call(1, "tessel_search", { query: "q" }), request(2, "ping"));
        assert.equal((await host.answer(0)).result.serverInfo.name, "tessel");
        const searched = await host.answer(1);
        assert.equal(searched.result.isError, false, JSON.stringify(searched));
        assert.deepEqual(JSON.parse(searched.result.content[0].text).received.arguments, { query: "q" });
        assert.deepEqual((await host.answer(2)).result, {});
        assert.equal(engine.toolRequests().length, 1);
        await host.endInput();
        assert.deepEqual(await exitWithin(host, WAIT_MS, "end of input"), { code: 0, signal: null });
      });
    });
  }
});
