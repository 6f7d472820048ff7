// Drives the web viewer in headless Chromium against a real kxlogd and checks
// what the page shows against what the API answers. Run by viewer_test.sh,
// which makes the project; this script starts the daemon (twice: the live
// tail must come back after a restart), fills two logbooks and takes a
// screenshot of each state.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const RW = 'viewer-rw-token-0123456789';
const RO = 'viewer-ro-token-0123456789';
const WAIT = { timeout: 20000 };

let failures = 0, passes = 0;
function check(name, ok, detail) {
  if (ok) { passes++; return; }
  failures++;
  console.log(`FAIL: ${name}${detail === undefined ? '' : ': ' + (typeof detail === 'string' ? detail : JSON.stringify(detail))}`);
}

// ---- the daemon ------------------------------------------------------------

let daemon = null, port = 0, base = '';
async function startDaemon() {
  const conf = path.join(args.work, 'kxlogd.conf');
  fs.writeFileSync(conf, `bind = 127.0.0.1\nport = ${port}\ntoken_admin = ${RW} inspector4\ntoken_ro = ${RO}\nwww = ${args.www}\n`, { mode: 0o600 });
  fs.chmodSync(conf, 0o600);
  const err = fs.openSync(path.join(args.work, 'daemon.err'), 'a');
  daemon = spawn(args.kxlogd, ['--config', conf], { stdio: ['ignore', 'pipe', err] });
  const first = await new Promise((resolve, reject) => {
    let out = '';
    daemon.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    daemon.on('exit', (code) => reject(new Error(`kxlogd ended (${code}): ${fs.readFileSync(path.join(args.work, 'daemon.err'), 'utf8')}`)));
  });
  port = Number(first);
  base = `http://127.0.0.1:${port}`;
}
async function stopDaemon() {
  if (!daemon) return;
  const d = daemon;
  daemon = null;
  if (d.exitCode !== null) return;
  const ended = new Promise((r) => d.on('exit', r));
  d.kill('SIGTERM');
  const t = setTimeout(() => d.kill('SIGKILL'), 10000);
  await ended;
  clearTimeout(t);
}

async function call(method, p, body, headers = {}) {
  const h = { Authorization: `Bearer ${RW}`, ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(base + p, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return (res.headers.get('content-type') || '').includes('json') ? JSON.parse(text) : text;
}

// ---- the fixture -----------------------------------------------------------
// Two logbooks, 900 entries each, every 20 seconds from six hours ago; B's
// fall between A's, so the merged table alternates. Some texts carry markup
// that must show as text.

const pad = (n) => String(n).padStart(2, '0');
const local = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const t0 = new Date(Math.floor((Date.now() - 6 * 3600e3) / 3600e3) * 3600e3);
const PER_BOOK = 900;

function batch(offsetSeconds, book) {
  return Array.from({ length: PER_BOOK }, (_, i) => {
    const when = new Date(t0.getTime() + (i * 20 + offsetSeconds) * 1000);
    const alarm = i % 3 !== 2;
    return {
      category: alarm ? 'Alarm' : 'Operator',
      event: alarm ? (i % 2 ? 'Low' : 'High') : 'Login',
      text: i % 10 === 0 ? `${book} pump ${i} <b>bold</b> & "quoted", comma` : `${book} tank ${i} level`,
      param1: `${book}${i % 7}`,
      param2: i,
      time: local(when),
    };
  });
}

async function fill() {
  await call('POST', '/v1/logbooks', { name: 'Plant-A' });
  await call('POST', '/v1/entries', batch(0, 'A'));
  await call('POST', '/v1/logbooks', { name: 'Plant-B' });
  await call('POST', '/v1/entries', batch(10, 'B'));
}

// ---- the browser -----------------------------------------------------------

async function main() {
  await startDaemon();
  await fill();

  const downloads = path.join(args.work, 'downloads');
  fs.mkdirSync(downloads);
  const root = process.getuid && process.getuid() === 0;
  const browser = await puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    args: [...(root ? ['--no-sandbox'] : []), '--lang=en-US', '--window-size=1366,768'],
    defaultViewport: { width: 1366, height: 768 },
    env: { ...process.env, TZ: 'UTC' },
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Failed loads are expected here (the wrong token, the stream cut by the
    // restart); anything else logged as an error is a fault of the page.
    page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text()); });
    const streamRequests = [];
    page.on('request', (r) => { if (r.url().includes('/v1/entries/stream')) streamRequests.push(r.headers()); });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    const shot = (name) => page.screenshot({ path: path.join(args.shots, `${name}.png`) });

    await run(page, shot, streamRequests);
    check('no script errors on the page', errors.length === 0, errors);
  } finally {
    await browser.close();
  }
}

const rowCursors = (page, body = '#rows') => page.$$eval(`${body} tr`, (trs) => trs.map((tr) => tr.dataset.cursor));
const rowCells = (page, body = '#rows') => page.$$eval(`${body} tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
const COL = { time: 0, logbook: 1, category: 2, event: 3, user: 4, machine: 5, text: 6, param1: 7, param2: 8, notes: 9 };
const shownCount = (page) => page.$eval('#count', (c) => Number((c.textContent.match(/[\d.,]+/) || ['-1'])[0].replace(/[.,]/g, '')));

async function apiEntries(query) {
  const out = [];
  let cursor = '';
  for (;;) {
    const page = await call('GET', `/v1/entries?${query}&limit=10000${cursor ? '&cursor=' + cursor : ''}`);
    out.push(...page.entries);
    if (!page.next) return out;
    cursor = page.next;
  }
}

// Waits until the table is loaded anew and the count is there.
async function settled(page) {
  await page.waitForFunction(() => document.querySelector('#count').dataset.total !== undefined
    && !document.querySelector('#sentinel').textContent.includes('…'), WAIT);
}

// One part of the run: a failure is counted and the next part goes on, so one
// broken feature does not hide the state of the others.
let signedIn = false;
async function part(name, fn) {
  if (name !== 'sign-in' && !signedIn) return check(name, false, 'not run: sign-in failed');
  try {
    await fn();
    if (name === 'sign-in') signedIn = true;
  } catch (e) {
    check(name, false, e.stack || String(e));
  }
}

async function run(page, shot, streamRequests) {
  let all = [];
  await part('sign-in', async () => {
    // Sign in: the token goes to sessionStorage, never into a URL or cookie.
    await page.goto(base + '/', { waitUntil: 'load' });
    await page.waitForSelector('#token', { visible: true });
    await shot('01-sign-in');
    await page.type('#token', RO.slice(0, 5) + 'wrong-token-xxxxxxxx');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#token-error').textContent !== '', WAIT);
    check('a wrong token is refused on the page', await page.$eval('#viewer', (v) => v.hidden));
    await page.type('#token', RW);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rows tr', WAIT);
    await settled(page);
    const stored = await page.evaluate(() => ({ session: sessionStorage.getItem('kx.token'), local: localStorage.getItem('kx.token'), cookie: document.cookie }));
    check('token kept in sessionStorage only', stored.session === RW && stored.local === null && !stored.cookie.includes(RW), stored);
  }); // the rest needs a signed-in page
  await part('entries', async () => {
    // Default range: the last 24 hours, which hold all entries; both logbooks
    // merged in time order, with the logbook column.
    all = await apiEntries('from=2000-01-01T00:00:00');
    check('fixture stored', all.length === 2 * PER_BOOK, all.length);
    check('count of the default range', await shownCount(page) === all.length, await shownCount(page));
    const cells = await rowCells(page);
    check('first page of 100 rows', cells.length === 100, cells.length);
    check('logbooks merged: A, B, A, B', cells.slice(0, 4).map((r) => r[COL.logbook]).join() === 'Plant-A,Plant-B,Plant-A,Plant-B',
      cells.slice(0, 4).map((r) => r[COL.logbook]));
    check('rows in time order', cells.every((r, i) => i === 0 || cells[i - 1][COL.time] <= r[COL.time]));
    check('rows as the API has them', cells.slice(0, 3).map((r) => r.slice(0, 9).join('|')).join('\n')
      === all.slice(0, 3).map((e) => [e.time.replace('T', ' '), e.logbook, e.categoryName, e.eventName, e.user, e.machine,
        e.text, e.param1, e.param2].join('|')).join('\n'), cells.slice(0, 3));
    // Markup in a text stays text.
    check('markup in a text shows as text', cells[0][COL.text] === 'A pump 0 <b>bold</b> & "quoted", comma', cells[0][COL.text]);
    check('no markup from data in the table', await page.$$eval('#entries b, #entries img', (e) => e.length) === 0);
    const books = await page.$$eval('#logbook-list li', (lis) => lis.map((li) => li.textContent));
    check('logbook list with ranges', ['Plant-A', 'Plant-B'].every((n) => books.some((b) => b.includes(n) && b.includes(local(t0).replace('T', ' ').slice(0, 13)))), books);
    check('histogram drawn', await page.$$eval('#histogram rect.bar', (r) => r.length) >= 5);
    await shot('02-entries');
  });
  await part('paging', async () => {
    // Paging by scrolling: each scroll to the end adds a page; none repeats; the
    // whole walk equals the API's list.
    let seen = 100;
    for (let step = 0; step < 40; step++) {
      const before = seen;
      await page.$eval('#table-box', (b) => { b.scrollTop = b.scrollHeight; });
      await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length > n
        || document.querySelector('#sentinel').textContent.match(/End|Ende/), WAIT, before);
      seen = await page.$$eval('#rows tr', (r) => r.length);
      if (step === 0) {
        check('a scroll loads the next page', seen === 200, seen);
        await shot('03-scrolled');
      }
      if (seen === before) break;
    }
    const cursors = await rowCursors(page);
    check('scrolled to the end: every entry once', cursors.length === all.length && new Set(cursors).size === cursors.length, cursors.length);
    check('the walk equals the API order', cursors.join() === all.map((e) => e.cursor).join());
  });
  await part('filters', async () => {
    // Filters: category, event and text; the count shown is the API's.
    await page.select('#f-category', '1001');
    await page.select('#f-event', '1001');
    await page.type('#f-text', 'PUMP');
    await page.click('#filters button[type=submit]');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr').length < 100, WAIT);
    await settled(page);
    const filtered = await apiEntries('category=Alarm&event=High&text=pump');
    const cells = await rowCells(page);
    check('filtered count equals the API', await shownCount(page) === filtered.length && filtered.length > 0,
      { shown: await shownCount(page), api: filtered.length });
    check('filtered rows: the API\'s first page', (await rowCursors(page)).join() === filtered.slice(0, 100).map((e) => e.cursor).join()
      && cells.every((r) => r[COL.category] === 'Alarm' && r[COL.event] === 'High' && /pump/.test(r[COL.text])), cells.length);
    await page.type('#f-machine', all[0].machine.toUpperCase());
    await page.click('#filters button[type=submit]');
    await settled(page);
    check('machine filter, case ignored', await shownCount(page) === filtered.length, await shownCount(page));
    await page.$eval('#f-machine', (i) => { i.value = ''; });
    await page.type('#f-user', 'nobody-of-that-name');
    await page.click('#filters button[type=submit]');
    await settled(page);
    check('user filter with no match', await shownCount(page) === 0 && (await rowCells(page)).length === 0);
    await page.$eval('#f-user', (i) => { i.value = ''; });
    await page.click('#filters button[type=submit]');
    await settled(page);
    await shot('04-filtered');
  });
  await part('notes', async () => {
    // Notes: keyboard to a row, Enter opens its notes, a note is added, the API
    // then lists it and the row is marked.
    await page.click('#reset');
    await settled(page);
    const target = (await rowCursors(page))[2];
    await page.focus(`#rows tr[data-cursor="${target}"]`);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    check('rows take the focus', await page.evaluate(() => document.activeElement.dataset.cursor) === target);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#notes[open]', WAIT);
    await page.waitForFunction(() => document.querySelector('#notes-list li'), WAIT);
    const noteText = 'Checked on site <i>valve</i>\nsecond line';
    await page.type('#note-text', noteText);
    await page.click('#note-form button[type=submit]');
    await page.waitForFunction(() => [...document.querySelectorAll('#notes-list .note-text')].some((p) => p.textContent.includes('valve')), WAIT);
    const notes = await call('GET', `/v1/entries/${target}/notes`);
    check('the API lists the note, by the token\'s user', notes.notes.length === 1 && notes.notes[0].text === noteText
      && notes.notes[0].user === 'inspector4', notes);
    check('the note shows its user', (await page.$eval('#notes-list .note-head', (h) => h.textContent)).startsWith('inspector4 '));
    check('the note shows as text', await page.$$eval('#notes-list i', (e) => e.length) === 0);
    await shot('05-notes');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#notes').open, WAIT);
    check('focus back on the row', await page.evaluate(() => document.activeElement.dataset.cursor) === target);
    check('row marked as having notes', await page.$eval(`#rows tr[data-cursor="${target}"] td.notes`, (td) => td.textContent !== ''));
  });
  await part('live tail', async () => {
    try {
      // Live tail: an entry posted now appears on top; after a restart of the
      // daemon the stream comes back with Last-Event-ID and misses nothing.
      await page.click('#live');
      await page.waitForFunction(() => document.querySelector('#live-status').dataset.state === 'liveConnected', WAIT);
      await call('POST', '/v1/entries', { category: 'Alarm', event: 'High', text: 'live one' });
      await page.waitForFunction(() => [...document.querySelectorAll('#live-rows tr')].some((tr) => tr.cells[6].textContent === 'live one'), WAIT);
      await shot('06-live');
      const liveOne = (await apiEntries('text=live one'))[0];
      await stopDaemon();
      await page.waitForFunction(() => document.querySelector('#live-status').dataset.state === 'liveReconnecting', WAIT);
      await startDaemon();
      await call('POST', '/v1/entries', { category: 'Alarm', event: 'Low', text: 'live two' });
      await page.waitForFunction(() => [...document.querySelectorAll('#live-rows tr')].some((tr) => tr.cells[6].textContent === 'live two'), WAIT);
      const liveTexts = await page.$$eval('#live-rows tr', (trs) => trs.map((tr) => tr.cells[6].textContent));
      check('live rows newest first, none twice', liveTexts.join() === 'live two,live one', liveTexts);
      check('reconnected with Last-Event-ID', liveOne && streamRequests.some((h) => h['last-event-id'] === liveOne.cursor),
        streamRequests.map((h) => h['last-event-id'] || null));
      await page.click('#live');
      check('live tail off', await page.$eval('#live', (b) => b.getAttribute('aria-pressed')) === 'false');
    } finally {
      if (!daemon) await startDaemon();
      if (await page.$eval('#live', (b) => b.getAttribute('aria-pressed')) === 'true') await page.click('#live');
    }
  });
  await part('CSV export', async () => {
    // CSV export of the current filter (1,800 rows: two requests of 1,000 joined),
    // byte for byte the API's CSV of the same range in one request.
    const from = local(new Date(t0.getTime() - 3600e3)), to = local(new Date(t0.getTime() + 6 * 3600e3));
    await page.$eval('#f-from', (i, v) => { i.value = v; }, from);
    await page.$eval('#f-to', (i, v) => { i.value = v; }, to);
    await page.click('#filters button[type=submit]');
    await settled(page);
    await page.click('#export');
    const downloads = path.join(args.work, 'downloads');
    let file = null;
    for (let i = 0; i < 100 && !file; i++) {
      await new Promise((r) => setTimeout(r, 200));
      file = fs.readdirSync(downloads).find((f) => f.endsWith('.csv'));
    }
    const want = await call('GET', `/v1/entries?from=${from}&to=${to}&limit=10000`, undefined, { Accept: 'text/csv' });
    const got = file ? fs.readFileSync(path.join(downloads, file), 'utf8') : '';
    const rows = want.split('\r\n').filter(Boolean).length - 1;
    check('CSV export equals the API CSV', got === want && rows === 2 * PER_BOOK,
      { file, gotLines: got.split('\r\n').length, wantLines: want.split('\r\n').length });
    await shot('07-exported');
  });
  await part('German', async () => {
    // German.
    await page.select('#lang', 'de');
    check('German texts', await page.$eval('#entries th', (th) => th.textContent) === 'Zeit'
      && (await page.$eval('#count', (c) => c.textContent)).includes('1.800'), await page.$eval('#count', (c) => c.textContent));
    await shot('08-german');
  });
}

main()
  .catch((e) => check('run', false, e.stack || String(e)))
  .finally(async () => {
    await stopDaemon();
    console.log(`viewer: ${passes} passed, ${failures} failed`);
    process.exit(failures ? 1 : 0);
  });
