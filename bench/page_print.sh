#!/bin/sh
# A page's print against a plain client's, on loopback, into a throw-away cupsd.
#
#   bench/page_print.sh [path/to/corvane-print-bridge]
#
# Debian's Chromium (through playwright-core from tests/browser; `npm ci` there first) opens two pages:
# one of the agent's own origin (its /v1/health answer, so that no script of the dashboard runs
# beside), and one of the allowed development origin http://localhost:3000, which the browser is told
# to resolve to a small server on a free port (so no fixed port is taken, and the page's prints are
# cross-origin with their preflights, as a web application's are). From each it fetch()es /v1/print
# with a small RAW job, one after another, then /v1/health. SPACED (default 3) more prints from the
# cross-origin page come 5.5 s apart, past the browser's own preflight cache of 5 s (the agent sends
# no max age), as a user's prints do. For each, the whole fetch() as the page sees it and Chromium's own timing of the request
# (requestStart to responseStart: from the request's first byte sent to the answer's first byte
# received). The same print body is then posted by a plain client (Node's http, keep-alive), one
# after another. Figures are medians with the 10th-90th percentile spread, over ROUNDS rounds of
# JOBS jobs each (defaults 3 and 40), the rounds alternating page and plain client.
# Needs root (as the test cupsd does).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
CORVANE_AGENT_BIN=$(realpath "${1:-${CORVANE_AGENT_BIN:-$here/../build/corvane-print-bridge}}")
export CORVANE_AGENT_BIN
[ -d "$here/../tests/browser/node_modules/playwright-core" ] || (cd "$here/../tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
cd "$here/../tests/browser"
exec node --input-type=module - <<'EOF'
import http from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, startAgent, startCupsd } from './harness.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const JOBS = Number(process.env.JOBS ?? 40);
const QUEUE = 'bench';
const ZPL = '^XA^FO50,50^A0N,40,40^FDCorvane bench^FS^BY2^FO50,120^BCN,80^FD1234567890^FS^XZ\n';
const BODY = JSON.stringify({ copies: 1, data_base64: Buffer.from(ZPL).toString('base64'), format: 'raw', printer: QUEUE });

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return `${at(0.5).toFixed(1)} ms (p10 ${at(0.1).toFixed(1)}, p90 ${at(0.9).toFixed(1)})`;
}

// On the page: `count` fetches one after another, each timed whole as the page sees it.
async function pageRound(page, url, count, body) {
  return page.evaluate(async ({ url, count, body }) => {
    const out = [];
    for (let i = 0; i < count; i++) {
      const init = body === null ? {} : { method: 'POST', headers: { 'content-type': 'application/json' }, body };
      const t0 = performance.now();
      const res = await fetch(url, init);
      await res.text();
      out.push(performance.now() - t0);
      if (!res.ok) throw new Error(`status ${res.status}`);
    }
    return out;
  }, { url, count, body });
}

// Chromium's own timing of each request to the agent, from the DevTools protocol: the request's first
// byte sent to the answer's first byte received, by method and path.
async function watchNetwork(page, base) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const methods = new Map();
  const seen = [];
  cdp.on('Network.requestWillBeSent', (e) => methods.set(e.requestId, e.request.method));
  cdp.on('Network.responseReceived', (e) => {
    const t = e.response.timing;
    if (!t || !e.response.url.startsWith(base)) return;
    const start = t.receiveHeadersStart > 0 ? t.receiveHeadersStart : t.receiveHeadersEnd;
    seen.push({ key: `${methods.get(e.requestId) ?? '?'} ${new URL(e.response.url).pathname}`, ms: start - t.sendStart });
  });
  return { take() { return seen.splice(0); } };
}

async function plainRound(port, count) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    await new Promise((ok, fail) => {
      const req = http.request({ host: '127.0.0.1', port, path: '/v1/print', method: 'POST', agent,
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(BODY) } }, (res) => {
        res.resume();
        res.on('end', () => (res.statusCode === 200 ? ok() : fail(new Error(`status ${res.statusCode}`))));
      });
      req.on('error', fail);
      req.end(BODY);
    });
    times.push(performance.now() - t0);
  }
  agent.destroy();
  return times;
}

const SPACED = Number(process.env.SPACED ?? 3);
const cups = await startCupsd({ rawQueues: [QUEUE] });
const agent = await startAgent({ CUPS_SERVER: cups.server });
const pagePort = await freePort();
const pageServer = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>bench</title>');
});
await new Promise((ok) => pageServer.listen(pagePort, '127.0.0.1', ok));
const profile = await mkdtemp(join(tmpdir(), 'corvane-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--host-resolver-rules=MAP localhost:3000 127.0.0.1:${pagePort}`],
});
const report = (label, values) => console.log(`${label.padEnd(58)} ${summary(values)} over ${values.length}`);
try {
  for (const [name, origin] of [['same-origin page', `${agent.url}/v1/health`], ['cross-origin page', 'http://localhost:3000/']]) {
    const page = await context.newPage();
    await page.goto(origin);
    const network = await watchNetwork(page, agent.url);
    // Warm: the connections, the preflight cache, the agent's scheduler connection.
    await pageRound(page, `${agent.url}/v1/print`, 5, BODY);
    await plainRound(agent.port, 5);
    network.take();
    const figures = { pagePrint: [], pageHealth: [], plainPrint: [] };
    const requests = new Map();
    for (let r = 0; r < ROUNDS; r++) {
      figures.pagePrint.push(...await pageRound(page, `${agent.url}/v1/print`, JOBS, BODY));
      figures.plainPrint.push(...await plainRound(agent.port, JOBS));
      figures.pageHealth.push(...await pageRound(page, `${agent.url}/v1/health`, JOBS, null));
    }
    await new Promise((ok) => setTimeout(ok, 200));
    for (const { key, ms } of network.take()) requests.set(key, [...(requests.get(key) ?? []), ms]);
    console.log(`${name}:`);
    report('  page print, whole fetch()', figures.pagePrint);
    report('  plain client print, whole request', figures.plainPrint);
    report('  page /v1/health, whole fetch()', figures.pageHealth);
    for (const [key, values] of requests) report(`  Chromium, ${key}, request to first byte`, values);
    if (name === 'cross-origin page' && SPACED > 0) {
      const spaced = [];
      for (let i = 0; i < SPACED; i++) {
        await new Promise((ok) => setTimeout(ok, 5500));
        spaced.push(...await pageRound(page, `${agent.url}/v1/print`, 1, BODY));
      }
      await new Promise((ok) => setTimeout(ok, 200));
      const preflights = network.take().filter((r) => r.key.startsWith('OPTIONS')).length;
      report('  page print 5.5 s apart, whole fetch()', spaced);
      console.log(`  preflights for those ${SPACED} prints: ${preflights}`);
    }
    await page.close();
  }
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
  pageServer.close();
  await agent.stop();
  await cups.stop();
}
EOF
