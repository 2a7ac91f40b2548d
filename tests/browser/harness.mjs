// Shared pieces of the browser tests: the built agent on free loopback ports, Debian's Chromium
// through playwright-core, and a throw-away CUPS scheduler.
import { spawn, execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { deepStrictEqual } from 'node:assert/strict';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(HERE, '..', '..');
export const BUILD_DIR = process.env.CORVANE_BUILD_DIR ?? join(REPO, 'build');
const AGENT_BIN = process.env.CORVANE_AGENT_BIN ?? join(BUILD_DIR, 'corvane-print-bridge');
const CUPSD_PY = join(REPO, 'tests', 'support', 'cupsd.py');

export async function freePort() {
  const server = createServer();
  await new Promise((ok, fail) => server.once('error', fail).listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// The agent as a user runs it, on free ports, with a data directory of its own and the hosted
// service pointed at a closed port so nothing leaves the machine. `env` adds to that (CUPS_SERVER).
export async function startAgent(env = {}) {
  const home = await mkdtemp(join(tmpdir(), 'corvane-agent-'));
  const port = await freePort();
  const child = spawn(AGENT_BIN, [], {
    env: {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: home,
      APPDATA: home,
      XDG_STATE_HOME: join(home, 'state'),
      TMPDIR: home,
      CORVANE_AGENT_PORT: String(port),
      CORVANE_AGENT_TLS_PORT: String(await freePort()),
      CORVANE_SERVER_URL: 'http://127.0.0.1:9',
      CORVANE_CERT_URL: 'http://127.0.0.1:9/cert',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((ok) => child.once('exit', ok));
  const url = `http://127.0.0.1:${port}`;

  const agent = {
    url,
    port,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      await rm(home, { recursive: true, force: true });
    },
  };
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) break;
    try {
      if ((await fetch(url + '/v1/health')).ok) return agent;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  await agent.stop();
  throw new Error(`agent did not come up on ${url}:\n${output}`);
}

// Debian's Chromium, headless, with a fresh profile; never a browser of playwright's own.
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'corvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 640, height: 900 },
    deviceScaleFactor: 2,
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      // Script errors on the page, for tests that want none.
      page.errors = [];
      page.on('pageerror', (e) => { page.errors.push(e); });
      return page;
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// What a list of the page shows, item by item: a plain item as [text], a printer or job as the
// texts of its parts ([name, "label", "usb · idle"]).
export function readList(page, id) {
  return page.evaluate((listId) => [...document.getElementById(listId).children].map((li) =>
    li.children.length === 0 ? [li.textContent] : [...li.children].map((c) => c.textContent)), id);
}

// Polls `read` until it gives `expected` (deep equality), for pages that refresh on their own;
// fails with the last value seen.
export async function eventually(read, expected, { timeout = 10000, message } = {}) {
  const want = JSON.stringify(expected);
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await read();
    if (JSON.stringify(last) === want || Date.now() > deadline) break;
    await sleep(100);
  }
  deepStrictEqual(last, expected, message);
  return last;
}

// The throw-away scheduler of tests/support/cupsd.py, run through its command line for as long as
// its standard input stays open. Queues added later go through lpadmin against it.
const run = promisify(execFile);

export async function startCupsd({ rawQueues = [], queues = {} } = {}) {
  const args = [CUPSD_PY, 'serve'];
  for (const name of rawQueues) args.push('--raw-queue', name);
  for (const [name, uri] of Object.entries(queues)) args.push('--queue', `${name}=${uri}`);
  const child = spawn('python3', args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((ok) => child.once('exit', ok));
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const described = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.indexOf('\n');
      if (line >= 0) ok(JSON.parse(out.slice(0, line)));
    });
    exited.then((code) => fail(new Error(`cupsd.py exited with ${code}: ${errors}`)));
  });
  const env = { ...process.env, CUPS_SERVER: described.cups_server, LANG: 'C', LC_ALL: 'C' };
  return {
    server: described.cups_server,
    addQueue: (name, uri) => run('lpadmin', ['-p', name, '-E', '-v', uri, '-m', 'raw'], { env }),
    // A raw queue printing into the scheduler's capture backend, as --raw-queue makes them. `mode`
    // tells the backend to hold or fail its jobs ("hold 2", "fail media-empty"; tests/support/capture-backend).
    async addCaptureQueue(name, mode) {
      const folder = join(described.root, 'captures', name);
      await mkdir(folder, { recursive: true });
      if (mode) await writeFile(join(folder, '.mode'), mode + '\n');
      await run('lpadmin', ['-p', name, '-E', '-v', `capture:${folder}`, '-m', 'raw',
        '-o', 'printer-error-policy=abort-job'], { env });
    },
    removeQueue: (name) => run('lpadmin', ['-x', name], { env }),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// The stand-in network label printer of tests/support/label_printer.py, in a folder of its own;
// `set` replaces its state with the given flags (['--paper-out'], ['--dpm', '12'], or none: ready).
const LABEL_PRINTER_PY = join(REPO, 'tests', 'support', 'label_printer.py');

export async function startLabelPrinter() {
  const folder = await mkdtemp(join(tmpdir(), 'corvane-label-printer-'));
  const child = spawn('python3', [LABEL_PRINTER_PY, 'serve', '--folder', folder], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((ok) => child.once('exit', ok));
  const { port } = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.indexOf('\n');
      if (line >= 0) ok(JSON.parse(out.slice(0, line)));
    });
    exited.then((code) => fail(new Error(`label_printer.py exited with ${code}`)));
  });
  return {
    uri: `socket://127.0.0.1:${port}`,
    set: (flags = []) => run('python3', [LABEL_PRINTER_PY, 'set', '--folder', folder, ...flags]),
    async stop() {
      child.kill();
      await exited;
      await rm(folder, { recursive: true, force: true });
    },
  };
}

// The stand-in hosted service of tests/support/hosted_service.py, run as a child for as long as its
// standard input stays open; `admin` calls its admin routes.
const HOSTED_SERVICE_PY = join(REPO, 'tests', 'support', 'hosted_service.py');

export async function startHostedService({ hold = 5 } = {}) {
  const child = spawn('python3', [HOSTED_SERVICE_PY, 'serve', '--until-stdin-closes', '--hold', String(hold)],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((ok) => child.once('exit', ok));
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const described = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.indexOf('\n');
      if (line >= 0) ok(JSON.parse(out.slice(0, line)));
    });
    exited.then((code) => fail(new Error(`hosted_service.py exited with ${code}: ${errors}`)));
  });
  async function admin(path, body) {
    const res = await fetch(described.url + path, body === undefined ? {} : {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    return res.json();
  }
  return {
    url: described.url,
    admin,
    issueCode: (code, delay = 0) => admin('/admin/codes', { code, delay }),
    state: () => admin('/admin/state'),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
