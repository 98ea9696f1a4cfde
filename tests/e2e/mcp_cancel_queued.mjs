// A request cancelled while it still waits for a tool worker of a real zorv-desktop, seen by
// the official MCP client over real TLS: every worker (and every stand-in a downstream wait
// gets) is held by an mcp_batch call to a downstream server that answers only when the test
// lets it, one more call is sent and cancelled through the client's abort signal (the client
// sends notifications/cancelled on a connection of its own), then the held calls are let go.
// The cancelled call's POST is answered as a request's is, with an event stream that closes
// holding no result (never 202, which is for notifications), the call never runs, and the
// client does not take it as done with a result. The session goes on serving calls.
// Usage: node mcp_cancel_queued.mjs <zorv-desktop> <held-calls stdio server>
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { setMaxListeners } from "node:events";
import { Agent, request } from "node:https";
import { cpus, tmpdir } from "node:os";
import { join } from "node:path";
import { Readable } from "node:stream";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { fixtureServer, startDesktop, waitUntil } from "./desktop_process.mjs";

const [, , bin, fixture] = process.argv;
const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-cancel-"));
const arrivalsFile = join(scratch, "arrivals");
writeFileSync(arrivalsFile, "");
const arrivals = () => readFileSync(arrivalsFile, "utf8").split("\n").filter(Boolean);

// The calls that run at once: the service's tool workers (95% of the processors by default,
// never fewer than 4) and the downstream waits that get a stand-in thread (32). A call sent
// while that many are held waits in the queue.
const capacity = Math.max(Math.floor((cpus().length * 95) / 100), 4) + 32;

const desktop = await startDesktop(bin, {
  servers: [fixtureServer("held", fixture, { env: { HELD_ARRIVALS: arrivalsFile } })],
});

// What each POST got on the wire, by the JSON-RPC id it carried ("cancel:<id>" for a
// cancellation): status, content type, the whole body once it ends, and when the request had
// left this process.
const wire = new Map();
const agent = new Agent({ keepAlive: true, ca: readFileSync(desktop.caPath), maxSockets: Infinity });
function httpsFetch(url, init = {}) {
  let message = null;
  try { message = init.body ? JSON.parse(init.body) : null; } catch { /* not JSON */ }
  const key = message?.method === "notifications/cancelled"
    ? `cancel:${message.params.requestId}` : message?.id;
  const record = {};
  record.sent = new Promise((resolve) => { record.markSent = resolve; });
  record.ended = new Promise((resolve) => { record.markEnded = resolve; });
  if (key !== undefined) wire.set(key, { record, message });
  return new Promise((resolve, reject) => {
    const req = request(new URL(url), {
      method: init.method ?? "GET", agent,
      headers: Object.fromEntries(new Headers(init.headers).entries()),
    }, (res) => {
      record.status = res.statusCode;
      record.type = res.headers["content-type"] ?? "";
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("close", () => record.markEnded(body));
      const headers = new Headers();
      for (const [k, v] of Object.entries(res.headers)) headers.set(k, [v].flat().join(", "));
      resolve(new Response(Readable.toWeb(res), { status: res.statusCode, headers }));
    });
    req.on("error", (e) => { record.markEnded(null); reject(e); });
    // The transport hands its one signal to every POST in flight, dozens here.
    if (init.signal) setMaxListeners(0, init.signal);
    const stop = () => req.destroy(new Error("aborted"));
    init.signal?.addEventListener("abort", stop, { once: true });
    req.on("close", () => init.signal?.removeEventListener("abort", stop));
    req.end(init.body, () => record.markSent());
  });
}
// The wire record of the call whose step carries `tag`.
const callWith = (tag) => [...wire.values()].find(
  (w) => w.message?.params?.arguments?.steps?.[0]?.arguments?.tag === tag);

const token = readFileSync(desktop.tokenPath, "utf8").trim();
const transport = new StreamableHTTPClientTransport(new URL(desktop.mcpUrl), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } }, fetch: httpsFetch,
});
const client = new Client({ name: "zorv-e2e-cancel", version: "1.0.0" });
const hold = (tag, release, options = {}) => client.callTool({ name: "mcp_batch", arguments: {
  mode: "execute", approved: true,
  steps: [{ id: "h", server: "held", tool: "hold", arguments: { tag, release } }],
} }, undefined, { timeout: 120_000, ...options });

try {
  await client.connect(transport);
  // The downstream server is started once, before the calls that fill the pool.
  const warm = join(scratch, "warm");
  writeFileSync(warm, "");
  const warmed = await hold("warm", warm);
  assert.equal(warmed.structuredContent?.step_results?.[0]?.output, "released warm", JSON.stringify(warmed));

  // A cancellation can reach the service before the request it names, which then runs; such a
  // round shows nothing about a queued request and another is played.
  let dropped = null;
  let round = 0;
  while (!dropped && round < 3) {
    round += 1;
    const release = join(scratch, `release-${round}`);
    const prefix = `r${round}-`;
    const blockers = Array.from({ length: capacity + 4 }, (_, i) =>
      hold(`${prefix}${i}`, release));
    await waitUntil(() => `${capacity} held calls running (${arrivals().length} arrived)`,
      () => arrivals().filter((t) => t.startsWith(prefix)).length >= capacity, 60_000);

    const target = `${prefix}target`;
    const abort = new AbortController();
    const cancelled = hold(target, release, { signal: abort.signal })
      .then((result) => ({ result }), (error) => ({ error }));
    await waitUntil("the cancelled call sent", () => callWith(target), 30_000);
    const sent = callWith(target);
    await sent.record.sent;
    abort.abort("the user stopped it");
    const id = sent.message.id;
    await waitUntil("the cancellation sent", () => wire.get(`cancel:${id}`), 30_000);
    await wire.get(`cancel:${id}`).record.ended;
    assert.equal(wire.get(`cancel:${id}`).record.status, 202);

    writeFileSync(release, "");
    let timer;
    const body = await Promise.race([sent.record.ended, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("no answer to the cancelled POST")), 90_000);
    })]).finally(() => clearTimeout(timer));
    const answers = await Promise.all(blockers);
    assert.ok(answers.every((a) => !a.isError), JSON.stringify(answers.find((a) => a.isError)));
    // Whether it was dropped or ran, a POSTed request is never answered 202.
    assert.equal(sent.record.status, 200, `the cancelled POST got ${sent.record.status}`);
    const outcome = await cancelled;
    assert.ok(outcome.error, `the client took the cancelled call as done: ${JSON.stringify(outcome.result)}`);
    if (!arrivals().includes(target)) dropped = { id, type: sent.record.type, body };
  }
  assert.ok(dropped, "every cancellation reached the service after its request had started");
  // Dropped before it ran: an event stream that ends with no reply in it.
  assert.match(dropped.type, /^text\/event-stream/);
  assert.ok(!dropped.body.includes('"result"') && !dropped.body.includes(`"id":${dropped.id}`),
    `the dropped call's stream held ${JSON.stringify(dropped.body)}`);

  const after = await hold("after", warm);
  assert.equal(after.structuredContent?.step_results?.[0]?.output, "released after");
  await client.close();
  console.log(`mcp_cancel_queued: ok (dropped in round ${round})`);
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  agent.destroy();
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}
