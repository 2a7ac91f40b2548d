// The dashboard page in Chromium against the real agent, whose printers are the queues of a
// throw-away CUPS scheduler and whose jobs are printed into it. The tests run in order and share
// one agent: the scheduler starts empty, gains queues, then jobs, and the agent is stopped last.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { BUILD_DIR, REPO, eventually, launchBrowser, readList, startAgent, startCupsd, startLabelPrinter } from './harness.mjs';

const INK = 'rgb(23, 23, 23)';
const PAPER = 'rgb(251, 246, 234)';
const WHITE = 'rgb(255, 255, 255)';
const LINE = 'rgb(216, 208, 195)';
const MUTED = 'rgb(111, 106, 93)';
const GREEN = 'rgb(47, 133, 90)';
const RED = 'rgb(201, 75, 59)';

const LABEL_QUEUE = 'Zebra-ZD420';
const OFFICE_QUEUE = 'Office-Laser';
// The build's target, which the agent reports: here the machine the tests run on.
const AGENT_OS = { linux: 'linux', darwin: 'macos', win32: 'windows' }[process.platform] ?? process.platform;
const AGENT_ARCH = { x64: 'x86_64', arm64: 'aarch64' }[process.arch] ?? process.arch;
const SUBTITLE = `Local agent · v0.1.0 · ${AGENT_OS}/${AGENT_ARCH}`;

let cups;
let agent;
let browser;
let page;

before(async () => {
  cups = await startCupsd();
  agent = await startAgent({ CUPS_SERVER: cups.server });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await cups?.stop();
});

async function print(printer, copies) {
  const res = await fetch(agent.url + '/v1/print', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ printer, format: 'raw', data_base64: Buffer.from('^XA^FDcorvane^FS^XZ').toString('base64'), copies }),
  });
  assert.equal(res.status, 200, await res.text());
}

function refresh() {
  return page.click('#refresh');
}

describe('the page itself', () => {
  test('is served as one unchanging UTF-8 document with CRLF line ends', async () => {
    const first = await fetch(agent.url + '/');
    const body = Buffer.from(await first.arrayBuffer());
    const again = Buffer.from(await (await fetch(agent.url + '/')).arrayBuffer());
    assert.equal(first.status, 200);
    assert.equal(first.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.ok(body.equals(again), 'the same bytes on every request');

    const text = new TextDecoder('utf-8', { fatal: true }).decode(body);
    assert.equal(text.replaceAll('\r\n', '').includes('\n'), false, 'no line end without its CR');
    assert.equal(text.replaceAll('\r\n', '').includes('\r'), false, 'no CR without its LF');
    // Line for line the source, with the web application's address put in by the build.
    const source = (await readFile(join(REPO, 'src/main/dashboard.html'), 'utf8')).split('\n');
    assert.deepEqual(text.split('\r\n'), source.map((line) => line
      .replaceAll('@WEB_APP_URL@', 'https://app.corvane.io/app/')
      .replaceAll('@WEB_APP_HOST@', 'app.corvane.io')));
  });

  test('holds every part with its first text until the answers come', async () => {
    const held = await browser.newPage();
    await held.route('**/v1/**', () => {}); // never answered
    await held.goto(agent.url + '/');
    const parts = await held.evaluate(() => {
      const text = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
      const link = document.querySelector('a');
      const logo = document.querySelector('header svg');
      const shapes = [...logo.querySelectorAll('path')].map((p) => [p.getAttribute('fill'), p.getAttribute('stroke')]);
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]').content,
        title: document.title,
        heading: text('h1'),
        cards: text('.card h2'),
        sub: text('#sub'),
        bridge: [...document.querySelectorAll('#bridge .row > *')].map((e) => e.textContent),
        heartbeat: document.querySelectorAll('#bridge .dot').length,
        workspace: text('#workspace'),
        printers: text('#printers li'),
        jobs: text('#jobs li'),
        link: [link.textContent, link.href, link.target, link.rel],
        refresh: text('button#refresh'),
        logo: shapes,
      };
    });
    assert.deepEqual(parts, {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      title: 'Corvane Print Bridge',
      heading: ['Print Bridge'],
      cards: ['Bridge', 'Workspace', 'Printers detected', 'Recent jobs'],
      sub: ['Local agent · this computer'],
      bridge: ['Status', 'Online'],
      heartbeat: 1,
      workspace: ['Checking pairing…'],
      printers: ['Scanning…'],
      jobs: ['No jobs yet.'],
      link: ['Open dashboard', 'https://app.corvane.io/app/', '_blank', 'noopener'],
      refresh: ['Refresh'],
      // The label with a dark outline, its folded corner, and the green check mark.
      logo: [['#fff', '#171717'], ['none', '#171717'], ['none', '#2f855a']],
    });
    await held.close();
  });

  test('looks as designed: paper with a dot grid, label-white cards, Plex fonts, a pulsing dot', async () => {
    const held = await browser.newPage();
    await held.route('**/v1/**', () => {}); // the first texts stay put while the styles are read
    await held.goto(agent.url + '/');
    const look = await held.evaluate(() => {
      const printers = document.getElementById('printers');
      printers.append(printers.firstElementChild.cloneNode(true)); // two items, for the rule between
      const css = (sel, pseudo, ...props) => {
        const style = getComputedStyle(document.querySelector(sel), pseudo);
        return props.map((p) => style.getPropertyValue(p));
      };
      const font = (sel) => css(sel, null, 'font-family')[0].split(',')[0];
      const main = document.querySelector('main').getBoundingClientRect();
      const beat = document.querySelector('#bridge .dot').getAnimations()[0];
      const frames = beat.effect.getKeyframes().map((f) => f.boxShadow);
      return {
        body: css('body', null, 'background-color', 'background-size', 'color', 'font-size'),
        grid: css('body', null, 'background-image')[0],
        column: [main.width, main.left === window.innerWidth - main.right],
        card: css('.card', null, 'background-color', 'border-top-style', 'border-top-color', 'border-top-left-radius', 'box-shadow'),
        cardTitle: css('.card h2', null, 'text-transform'),
        cardRule: css('.card h2', '::after', 'border-top-style'),
        heading: css('h1', null, 'font-size'),
        key: css('#bridge .key', null, 'color', 'text-transform'),
        itemRule: css('#printers li', null, 'border-bottom-style', 'border-bottom-color'),
        dot: css('#bridge .dot', null, 'width', 'height', 'background-color'),
        beat: [beat.effect.getTiming().duration, beat.effect.getTiming().iterations],
        halo: [frames[0], frames[frames.length - 1]],
        openButton: css('a.btn', null, 'background-color', 'color', 'text-transform'),
        refreshButton: css('#refresh', null, 'background-color', 'color', 'text-transform'),
        fonts: [font('body'), font('h1'), font('.card h2'), font('#bridge .row'), font('#printers'), font('#refresh')],
      };
    });
    assert.deepEqual(look, {
      body: [PAPER, '20px 20px', INK, '14px'],
      grid: `radial-gradient(circle, ${LINE} 0.6px, rgba(0, 0, 0, 0) 0.6px)`,
      column: [560, true],
      card: [WHITE, 'solid', INK, '10px', `${INK} 2px 3px 0px 0px`],
      cardTitle: ['uppercase'],
      cardRule: ['dashed'],
      heading: ['22px'],
      key: [MUTED, 'uppercase'],
      itemRule: ['dotted', LINE],
      dot: ['9px', '9px', GREEN],
      beat: [2000, Infinity],
      // The halo starts at the dot and ends 7 pixels out, faded away.
      halo: ['rgba(47, 133, 90, 0.55) 0px 0px 0px 0px', 'rgba(47, 133, 90, 0) 0px 0px 0px 7px'],
      openButton: [INK, PAPER, 'uppercase'],
      refreshButton: [PAPER, INK, 'uppercase'],
      fonts: ['"IBM Plex Sans"', '"IBM Plex Sans Condensed"', '"IBM Plex Mono"', '"IBM Plex Mono"', '"IBM Plex Mono"',
        '"IBM Plex Mono"'],
    });
    await held.close();
  });
});

describe('printers and jobs from the agent', () => {
  test('an empty scheduler: the build in the subtitle, no printers, no jobs', async () => {
    page = await browser.newPage();
    await page.goto(agent.url + '/');
    await eventually(() => page.textContent('#sub'), SUBTITLE);
    await eventually(() => readList(page, 'printers'), [['No printers found on this computer.']]);
    assert.deepEqual(await readList(page, 'jobs'), [['No jobs yet.']]);
    assert.deepEqual(page.errors, []);
  });

  test('printers in the order the agent gives them, label printers tagged', async () => {
    await cups.addCaptureQueue(LABEL_QUEUE);
    await cups.addQueue(OFFICE_QUEUE, 'socket://127.0.0.1:9');
    const { printers } = await (await fetch(agent.url + '/v1/printers')).json();
    assert.deepEqual(printers.map((p) => [p.name, p.is_label_printer]).sort(),
      [[OFFICE_QUEUE, false], [LABEL_QUEUE, true]]);
    await refresh();
    // A capture queue's port cannot answer for its printer.
    await eventually(() => readList(page, 'printers'), printers.map((p) =>
      [p.name, ...(p.is_label_printer ? ['label'] : []), `${p.connection} · ${p.state}`,
        ...(p.is_label_printer ? ['status unknown'] : [])]));
    const tag = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('#printers .tag'));
      return [style.color, style.textTransform];
    });
    assert.deepEqual(tag, [GREEN, 'uppercase']);
  });

  test('a printer name with markup characters is shown as written', async () => {
    const name = '<img&src=x&onerror=alert(1)><b>Zebra&amp;Co';
    await cups.addQueue(name, 'socket://127.0.0.1:9');
    try {
      await refresh();
      await eventually(async () => (await readList(page, 'printers')).some((item) => item[0] === name), true);
      const [row] = (await readList(page, 'printers')).filter((item) => item[0] === name);
      assert.deepEqual(row.slice(0, 2), [name, 'label']);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#printers img, #printers b b').length), 0);
    } finally {
      await cups.removeQueue(name);
    }
  });

  test("a network label printer's own status beside it, asked no more often than every 5 s", async () => {
    const name = 'Zebra-Net';
    const printer = await startLabelPrinter();
    const asked = [];
    const onRequest = (req) => {
      if (req.url().endsWith(`/v1/printers/${name}/status`)) asked.push(Date.now());
    };
    page.on('request', onRequest);
    const status = () => page.evaluate((n) => {
      const line = [...document.querySelectorAll('#printers li')].find((li) => li.firstChild.textContent === n);
      const span = line && line.querySelector('.status');
      return span ? [span.textContent, getComputedStyle(span).color] : null;
    }, name);
    try {
      await cups.addQueue(name, printer.uri);
      await refresh();
      await eventually(status, ['ready', MUTED]);
      await printer.set(['--paper-out']);
      // Refresh pressed over and over: the page still asks at most every 5 s, and shows the trouble in red.
      const until = Date.now() + 11000;
      while (Date.now() < until) {
        await refresh();
        await new Promise((ok) => setTimeout(ok, 250));
      }
      await eventually(status, ['paper out', RED]);
      assert.ok(asked.length >= 2, `asked ${asked.length} times`);
      for (let i = 1; i < asked.length; i++) {
        assert.ok(asked[i] - asked[i - 1] >= 4900, `asked again after ${asked[i] - asked[i - 1]} ms`);
      }
      assert.deepEqual(page.errors, []);
    } finally {
      page.off('request', onRequest);
      await cups.removeQueue(name);
      await printer.stop();
    }
  });

  test('the newest jobs first, with copies and age; a screenshot of two printers and three jobs', async () => {
    for (const copies of [1, 2, 3]) await print(LABEL_QUEUE, copies);
    await refresh();
    // Each job's state follows its time once the spooler has printed it.
    const listed = () => refresh().then(() => readList(page, 'jobs'));
    await eventually(listed, [
      [LABEL_QUEUE, '3× · just now · printed'],
      [LABEL_QUEUE, '2× · just now · printed'],
      [LABEL_QUEUE, '1× · just now · printed'],
    ]);
    await eventually(async () => (await readList(page, 'printers')).length, 2);
    await page.mouse.move(0, 0); // no hover look on Refresh in the picture
    await page.screenshot({ path: join(BUILD_DIR, 'dashboard.png'), fullPage: true });
  });

  test('twelve jobs are listed as six', async () => {
    for (let copies = 4; copies <= 12; copies++) await print(LABEL_QUEUE, copies);
    const { jobs } = await (await fetch(agent.url + '/v1/jobs')).json();
    assert.equal(jobs.length, 12);
    await refresh();
    await eventually(() => refresh().then(() => readList(page, 'jobs')),
      [12, 11, 10, 9, 8, 7].map((copies) => [LABEL_QUEUE, `${copies}× · just now · printed`]));
  });

  test('a failed job shows its reason in red next to its time', async () => {
    const failing = 'Failing-Labels';
    await cups.addCaptureQueue(failing, 'fail media-empty');
    try {
      await print(failing, 1);
      await eventually(() => refresh().then(async () => (await readList(page, 'jobs'))[0]),
        [failing, '1× · just now · failed · media-empty']);
      const color = await page.evaluate(() => getComputedStyle(document.querySelector('#jobs .meta .failed')).color);
      assert.equal(color, 'rgb(201, 75, 59)');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#jobs .meta .failed').length), 1);
    } finally {
      await cups.removeQueue(failing);
    }
  });

  test('"Agent unreachable." once the agent stops answering; the rest stays as it was', async () => {
    // The earlier tests' last clicks on Refresh may still be answered: the list once it has settled.
    let jobsBefore = await readList(page, 'jobs');
    for (let i = 0; i < 20; i++) {
      await new Promise((resolve) => setTimeout(resolve, 300));
      const now = await readList(page, 'jobs');
      if (JSON.stringify(now) === JSON.stringify(jobsBefore)) break;
      jobsBefore = now;
    }
    await agent.stop();
    await refresh();
    await eventually(() => readList(page, 'printers'), [['Agent unreachable.']]);
    assert.deepEqual(await readList(page, 'jobs'), jobsBefore);
    assert.equal(await page.textContent('#sub'), SUBTITLE);
    // Without an answer about pairing the card offers the pairing form.
    await eventually(() => page.evaluate(() => !!document.getElementById('paircode')), true);
    assert.deepEqual(page.errors, []);
  });
});
