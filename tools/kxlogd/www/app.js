// The log viewer: plain DOM code against kxlogd's /v1 API (docs/api.md).
// Every value from the server reaches the page through textContent or an
// attribute, never as markup.
'use strict';
(() => {
  const PAGE_ROWS = 100;     // rows per page of the table
  const CSV_PAGE_ROWS = 1000; // rows per request of the CSV export
  const LIVE_MAX_ROWS = 500; // live rows kept above the table
  const TOKEN_KEY = 'kx.token';
  const LANG_KEY = 'kx.lang';
  const HOUR = 3600e3;
  const DAY = 24 * HOUR;

  const $ = (id) => document.getElementById(id);
  const TEXTS = window.KX_TEXTS;

  const state = {
    token: sessionStorage.getItem(TOKEN_KEY) || '',
    lang: pickLanguage(),
    catalogue: [],
    logbooks: [],
    excludedBooks: new Set(), // logbooks unticked in the list
    entries: new Map(),       // cursor -> entry shown in the table
    gen: 0,                   // bumps with each new query; stale answers are dropped
    next: null,
    done: true,
    loading: false,
    histogram: null,
    total: null,
    live: { on: false, session: 0, abort: null, lastId: null, status: '', saidError: false },
    notesFor: null,
  };

  // ---- texts -------------------------------------------------------------

  function pickLanguage() {
    const saved = localStorage.getItem(LANG_KEY);
    if (saved === 'de' || saved === 'en') return saved;
    return (navigator.language || 'en').toLowerCase().startsWith('de') ? 'de' : 'en';
  }

  function t(key, vars) {
    let s = (TEXTS[state.lang] || TEXTS.en)[key];
    if (s === undefined) s = TEXTS.en[key] !== undefined ? TEXTS.en[key] : key;
    if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? (typeof vars[k] === 'number' ? fmt(vars[k]) : String(vars[k])) : m));
    return s;
  }

  const fmt = (n) => Number(n).toLocaleString(state.lang === 'de' ? 'de-DE' : 'en-GB');

  function applyTexts() {
    document.documentElement.lang = state.lang;
    document.title = t('title');
    for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
    $('lang').value = state.lang;
    renderLiveButton();
    renderLiveStatus();
    renderCount();
    fillCategorySelect($('f-category').value, $('f-event').value);
    renderLogbooks();
    renderHistogram();
    renderSentinel();
    renderMessage();
    for (const mark of document.querySelectorAll('.notes-mark')) mark.title = t('hasNotes');
  }

  // The status line keeps its text key, so a language switch re-renders it.
  let message = null;
  function say(key, vars, isError) {
    message = key ? { key, vars, isError } : null;
    renderMessage();
  }
  function renderMessage() {
    const m = $('message');
    m.textContent = message ? t(message.key, message.vars) : '';
    m.classList.toggle('error', !!(message && message.isError));
  }

  function sayError(err) {
    if (err && err.name === 'AbortError') return;
    say('error', { msg: err && err.message ? err.message : String(err) }, true);
  }

  // ---- the API -----------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // api(path, {method, json, headers, signal, raw}) -> parsed JSON, or the
  // Response itself with raw. 401 ends the session: the token is no longer good.
  async function api(path, opts = {}) {
    const headers = new Headers(opts.headers || {});
    headers.set('Authorization', 'Bearer ' + state.token);
    let body;
    if (opts.json !== undefined) {
      headers.set('Content-Type', 'application/json');
      body = JSON.stringify(opts.json);
    }
    const res = await fetch(path, { method: opts.method || 'GET', headers, body, signal: opts.signal, cache: 'no-store' });
    if (!res.ok) {
      let message = res.status + ' ' + res.statusText;
      try {
        const j = await res.json();
        if (j && j.error && j.error.message) message = j.error.message;
      } catch (e) { /* not JSON */ }
      if (res.status === 401) signOut(t('tokenWrong'));
      throw new ApiError(res.status, message);
    }
    return opts.raw ? res : res.json();
  }

  // ---- times -------------------------------------------------------------
  // The server speaks its local time without a zone ("2026-12-11T06:12:00.000");
  // the viewer runs beside it and reads them as the browser's local time.

  const pad = (n, w = 2) => String(n).padStart(w, '0');

  function parseLocal(s) {
    const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,3}))?)?/.exec(s || '');
    if (!m) return null;
    const ms = m[7] ? Number(m[7].padEnd(3, '0')) : 0;
    return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0), ms);
  }

  function inputValue(d) { // for <input type="datetime-local" step="1">
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  function shortTime(d, bucket) {
    const day = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    return bucket === 'day' ? day : `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  const showTime = (s) => String(s || '').replace('T', ' ');

  // The inputs show whole seconds; "to" covers the whole second it shows.
  function toBound(v) {
    if (/^\d{4}-\d\d-\d\dT\d\d:\d\d$/.test(v)) return v + ':00.999';
    if (/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/.test(v)) return v + '.999';
    return v;
  }

  // ---- filters -----------------------------------------------------------

  // The query of the form; withRange false leaves out from/to (the live tail).
  function filterParams(withRange = true) {
    const p = new URLSearchParams();
    if (withRange) {
      const from = $('f-from').value, to = $('f-to').value;
      if (from) p.set('from', from);
      if (to) p.set('to', toBound(to));
    }
    const books = state.logbooks.map((b) => b.name).filter((n) => !state.excludedBooks.has(n));
    if (state.excludedBooks.size > 0 && books.length > 0) p.set('logbook', books.join(','));
    const cat = $('f-category').value, ev = $('f-event').value;
    if (cat) p.set('category', cat);
    if (cat && ev) p.set('event', ev);
    for (const [id, key] of [['f-user', 'user'], ['f-machine', 'machine'], ['f-text', 'text']]) {
      const v = $(id).value.trim();
      if (v) p.set(key, v);
    }
    return p;
  }

  function option(value, label) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  }

  function fillCategorySelect(keepCat, keepEvent) {
    const sel = $('f-category');
    sel.replaceChildren(option('', t('any')));
    for (const c of state.catalogue) sel.append(option(String(c.id), `${c.name} (${c.id})`));
    sel.value = keepCat && state.catalogue.some((c) => String(c.id) === keepCat) ? keepCat : '';
    fillEventSelect(keepEvent);
  }

  function fillEventSelect(keep) {
    const sel = $('f-event');
    const cat = state.catalogue.find((c) => String(c.id) === $('f-category').value);
    sel.replaceChildren(option('', t('any')));
    // The API filters on an event only within one category.
    sel.disabled = !cat;
    if (cat) for (const e of cat.events || []) sel.append(option(String(e.id), `${e.name} (${e.id})`));
    sel.value = keep && cat && (cat.events || []).some((e) => String(e.id) === keep) ? keep : '';
  }

  function setRange(from, to) {
    $('f-from').value = from ? inputValue(from) : '';
    $('f-to').value = to ? inputValue(to) : '';
    if (from && to) $('f-bucket').value = to - from > 3 * DAY ? 'day' : 'hour';
  }

  // The last 24 hours if the logbooks reach into them, else the logbooks' range.
  function defaultRange() {
    const now = new Date();
    const firsts = state.logbooks.map((b) => parseLocal(b.first)).filter(Boolean);
    const lasts = state.logbooks.map((b) => parseLocal(b.last)).filter(Boolean);
    const last = lasts.length ? new Date(Math.max(...lasts)) : null;
    if (!last || last >= now - DAY) {
      setRange(new Date(now - DAY), now);
    } else {
      setRange(new Date(Math.min(...firsts)), last);
    }
  }

  // ---- the table ---------------------------------------------------------

  function makeRow(e) {
    const tr = document.createElement('tr');
    tr.tabIndex = 0;
    tr.dataset.cursor = e.cursor;
    const cells = [
      ['time', showTime(e.time)], ['logbook', e.logbook],
      ['category', e.categoryName || e.category], ['event', e.eventName || e.event],
      ['user', e.user], ['machine', e.machine], ['text', e.text],
      ['param1', e.param1], ['param2', e.param2],
    ];
    for (const [cls, v] of cells) {
      const td = document.createElement('td');
      td.className = cls;
      td.textContent = v === null || v === undefined ? '' : String(v);
      tr.append(td);
    }
    const notes = document.createElement('td');
    notes.className = 'notes';
    tr.append(notes);
    markNotes(tr, e.hasNotes);
    return tr;
  }

  function markNotes(tr, has) {
    const td = tr.querySelector('td.notes');
    td.replaceChildren();
    if (!has) return;
    const mark = document.createElement('span');
    mark.className = 'notes-mark';
    mark.textContent = '✎';
    mark.title = t('hasNotes');
    const label = document.createElement('span');
    label.className = 'visually-hidden';
    label.textContent = t('hasNotes');
    td.append(mark, label);
  }

  function renderSentinel() {
    const s = $('sentinel');
    if (state.loading) s.textContent = t('loading');
    else if (state.done && state.entries.size === 0 && state.gen > 0) s.textContent = t('noEntries');
    else if (state.done && state.gen > 0) s.textContent = t('end');
    else s.textContent = '';
  }

  async function runQuery() {
    say(null);
    const from = $('f-from').value, to = $('f-to').value;
    if (from && to && from > to) {
      say('badRange', null, true);
      return;
    }
    state.gen += 1;
    state.entries.clear();
    $('rows').replaceChildren();
    $('live-rows').replaceChildren();
    state.next = null;
    state.done = false;
    state.loading = false;
    state.total = null;
    renderCount();
    $('table-box').scrollTop = 0;
    loadHistogram(state.gen);
    await loadPage();
    if (state.live.on) startLive(); // new filters: the stream starts anew
  }

  async function loadPage() {
    if (state.loading || state.done) return;
    const gen = state.gen;
    state.loading = true;
    renderSentinel();
    const p = filterParams(true);
    p.set('limit', String(PAGE_ROWS));
    if (state.next) p.set('cursor', state.next);
    try {
      const page = await api('/v1/entries?' + p);
      if (gen !== state.gen) return;
      const frag = document.createDocumentFragment();
      for (const e of page.entries) {
        if (state.entries.has(e.cursor)) continue;
        state.entries.set(e.cursor, e);
        frag.append(makeRow(e));
      }
      $('rows').append(frag);
      state.next = page.next;
      state.done = !page.next;
    } catch (err) {
      if (gen !== state.gen) return;
      state.done = true;
      sayError(err);
    } finally {
      if (gen === state.gen) {
        state.loading = false;
        renderSentinel();
      }
    }
    // A short page leaves the end in view; the observer would not fire again.
    if (gen === state.gen && !state.done && sentinelInView()) loadPage();
  }

  function sentinelInView() {
    const box = $('table-box').getBoundingClientRect();
    const s = $('sentinel').getBoundingClientRect();
    return s.top < box.bottom + 200;
  }

  // ---- count and histogram -----------------------------------------------

  async function loadHistogram(gen) {
    const p = filterParams(true);
    p.set('bucket', $('f-bucket').value);
    state.histogram = null;
    renderHistogram();
    try {
      const h = await api('/v1/entries/histogram?' + p);
      if (gen !== state.gen) return;
      state.histogram = h;
      state.total = h.total;
    } catch (err) {
      if (gen !== state.gen) return;
      state.histogram = { error: true };
      sayError(err);
    }
    renderCount();
    renderHistogram();
  }

  function renderCount() {
    const c = $('count');
    if (state.total === null || state.total === undefined) {
      c.textContent = '';
      delete c.dataset.total;
      return;
    }
    c.dataset.total = String(state.total);
    c.textContent = state.total === 1 ? t('countOne')
      : t('count', { n: fmt(state.total) });
  }

  const SVG = 'http://www.w3.org/2000/svg';
  function svg(name, attrs, text) {
    const el = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function renderHistogram() {
    const box = $('histogram');
    box.replaceChildren();
    const h = state.histogram;
    if (!h || h.error) return;
    const buckets = h.buckets || [];
    if (buckets.length === 0) {
      const p = document.createElement('p');
      p.className = 'empty';
      p.textContent = t('histogramEmpty');
      box.append(p);
      return;
    }
    const size = h.bucket === 'day' ? DAY : HOUR;
    const starts = buckets.map((b) => parseLocal(b.start).getTime());
    // The axis spans the query's range, or the buckets where it is open.
    const from = parseLocal($('f-from').value);
    const to = parseLocal($('f-to').value);
    let lo = from ? from.getTime() : Math.min(...starts);
    let hi = to ? to.getTime() + 1000 : Math.max(...starts) + size;
    lo = Math.min(lo, Math.min(...starts));
    hi = Math.max(hi, Math.max(...starts) + size);
    const W = Math.max(300, box.clientWidth || 600), H = 120;
    const left = 44, right = 8, top = 8, bottom = 20;
    const plotW = W - left - right, plotH = H - top - bottom;
    const max = Math.max(...buckets.map((b) => b.count));
    const x = (ms) => left + ((ms - lo) / (hi - lo)) * plotW;
    const chart = svg('svg', { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: 'img',
      'aria-label': `${t('histogram')}: ${t('count', { n: h.total })}` });
    chart.append(svg('line', { x1: left, y1: top + plotH, x2: left + plotW, y2: top + plotH, class: 'axis' }));
    chart.append(svg('line', { x1: left, y1: top, x2: left, y2: top + plotH, class: 'axis' }));
    chart.append(svg('text', { x: left - 4, y: top + 9, 'text-anchor': 'end', class: 'label' }, String(max)));
    chart.append(svg('text', { x: left - 4, y: top + plotH, 'text-anchor': 'end', class: 'label' }, '0'));
    buckets.forEach((b, i) => {
      const x0 = x(starts[i]);
      const w = Math.max(1, x(starts[i] + size) - x0 - (plotW / ((hi - lo) / size) > 4 ? 1 : 0));
      const bh = Math.max(1, (b.count / max) * plotH);
      const rect = svg('rect', { x: x0, y: top + plotH - bh, width: w, height: bh, class: 'bar' });
      rect.append(svg('title', {}, t('histogramBar', { start: shortTime(new Date(starts[i]), h.bucket), n: b.count })));
      // A click narrows the range to that bucket.
      rect.addEventListener('click', () => {
        setRange(new Date(starts[i]), new Date(starts[i] + size - 1000));
        if (h.bucket === 'day') $('f-bucket').value = 'hour';
        runQuery();
      });
      chart.append(rect);
    });
    // Labels on whole hours or days, at most about six, none cut at the edges.
    const step = [HOUR, 2 * HOUR, 3 * HOUR, 6 * HOUR, 12 * HOUR, DAY, 2 * DAY, 7 * DAY, 14 * DAY, 30 * DAY, 91 * DAY, 365 * DAY]
      .find((s) => (hi - lo) / s <= 6) || 365 * DAY;
    const tick = new Date(lo);
    tick.setMinutes(0, 0, 0);
    if (step >= DAY) tick.setHours(0);
    while (tick.getTime() < lo) tick.setTime(tick.getTime() + HOUR);
    while (step < DAY ? tick.getHours() % (step / HOUR) : tick.getHours()) tick.setTime(tick.getTime() + HOUR);
    for (let ms = tick.getTime(); ms <= hi; ms += step) {
      const tx = x(ms);
      if (tx < left + 40 || tx > W - right - 40) continue;
      chart.append(svg('line', { x1: tx, y1: top + plotH, x2: tx, y2: top + plotH + 3, class: 'axis' }));
      chart.append(svg('text', { x: tx, y: H - 5, 'text-anchor': 'middle', class: 'label' },
        shortTime(new Date(ms), step >= DAY ? 'day' : 'hour')));
    }
    box.append(chart);
  }

  // ---- logbooks ----------------------------------------------------------

  function renderLogbooks() {
    const list = $('logbook-list');
    list.replaceChildren();
    state.logbooks.forEach((b, i) => {
      const li = document.createElement('li');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.id = 'lb-' + i;
      box.checked = !state.excludedBooks.has(b.name);
      box.addEventListener('change', () => {
        if (box.checked) state.excludedBooks.delete(b.name);
        else state.excludedBooks.add(b.name);
        runQuery();
      });
      const label = document.createElement('label');
      label.htmlFor = box.id;
      label.className = 'book-name';
      label.textContent = b.name;
      li.append(box, label);
      if (b.current) {
        const cur = document.createElement('span');
        cur.className = 'tag';
        cur.textContent = t('logbookCurrent');
        li.append(cur);
      }
      const range = document.createElement('span');
      range.className = 'book-range';
      range.textContent = b.first ? `${showTime(b.first).slice(0, 19)} – ${showTime(b.last).slice(0, 19)}` : t('logbookEmpty');
      li.append(range);
      if (b.first && b.last) {
        const go = document.createElement('button');
        go.type = 'button';
        go.className = 'small';
        go.textContent = '⇥';
        go.title = t('logbookRange');
        go.setAttribute('aria-label', `${t('logbookRange')}: ${b.name}`);
        go.addEventListener('click', () => {
          setRange(parseLocal(b.first), parseLocal(b.last));
          runQuery();
        });
        li.append(go);
      }
      list.append(li);
    });
  }

  // ---- live tail ---------------------------------------------------------

  function renderLiveButton() {
    const b = $('live');
    b.setAttribute('aria-pressed', String(state.live.on));
    b.textContent = t(state.live.on ? 'liveOn' : 'liveOff');
  }

  function setLiveStatus(key) {
    state.live.status = key;
    renderLiveStatus();
  }

  function renderLiveStatus() {
    const el = $('live-status');
    el.textContent = state.live.status ? t(state.live.status) : '';
    el.dataset.state = state.live.status;
  }

  function stopLive() {
    state.live.on = false;
    state.live.session += 1;
    if (state.live.abort) state.live.abort.abort();
    state.live.abort = null;
    setLiveStatus('');
    renderLiveButton();
  }

  function startLive() {
    stopLive();
    state.live.on = true;
    state.live.lastId = null;
    renderLiveButton();
    liveLoop(state.live.session);
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // One stream at a time; after a drop it reconnects with the last event's id,
  // so the server sends what came in meanwhile, and nothing twice.
  async function liveLoop(session) {
    const live = state.live;
    const current = () => live.on && live.session === session;
    let delay = 1000;
    let first = true;
    while (current()) {
      setLiveStatus(first ? 'liveConnecting' : 'liveReconnecting');
      first = false;
      live.abort = new AbortController();
      try {
        const headers = { Accept: 'text/event-stream' };
        if (live.lastId) headers['Last-Event-ID'] = live.lastId;
        const res = await api('/v1/entries/stream?' + filterParams(false),
          { headers, signal: live.abort.signal, raw: true });
        if (!current()) return;
        setLiveStatus('liveConnected');
        if (live.saidError) say(null);
        live.saidError = false;
        delay = 1000;
        await readEvents(res.body, (ev) => {
          if (!current()) return;
          if (ev.event === 'entry' && ev.data) {
            addLiveRow(JSON.parse(ev.data));
          }
          if (ev.id !== null) live.lastId = ev.id;
        });
      } catch (err) {
        if (!current()) return;
        if (err instanceof ApiError) {
          if (err.status === 401) return;
          sayError(err); // e.g. 503: too many streams open; tried again below
          live.saidError = true;
        }
      }
      if (!current()) return;
      setLiveStatus('liveReconnecting');
      await sleep(delay);
      delay = Math.min(delay * 2, 15000);
    }
  }

  // Reads text/event-stream: events end at a blank line; "data" lines join
  // with a line feed; lines starting with ":" are comments (the keep-alive).
  async function readEvents(body, onEvent) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let data = [], id = null, event = '';
    const line = (l) => {
      if (l === '') {
        if (data.length || id !== null) onEvent({ event: event || 'message', data: data.join('\n'), id });
        data = []; id = null; event = '';
        return;
      }
      if (l[0] === ':') return;
      const c = l.indexOf(':');
      const field = c < 0 ? l : l.slice(0, c);
      let value = c < 0 ? '' : l.slice(c + 1);
      if (value[0] === ' ') value = value.slice(1);
      if (field === 'data') data.push(value);
      else if (field === 'id' && !value.includes('\0')) id = value;
      else if (field === 'event') event = value;
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        line(buf.slice(0, nl).replace(/\r$/, ''));
        buf = buf.slice(nl + 1);
      }
    }
  }

  function addLiveRow(e) {
    if (state.entries.has(e.cursor)) return;
    state.entries.set(e.cursor, e);
    const tr = makeRow(e);
    tr.classList.add('live');
    const body = $('live-rows');
    body.insertBefore(tr, body.firstChild);
    while (body.rows.length > LIVE_MAX_ROWS) {
      const old = body.rows[body.rows.length - 1];
      state.entries.delete(old.dataset.cursor);
      old.remove();
    }
  }

  // ---- notes -------------------------------------------------------------

  function openNotes(cursor, row) {
    const e = state.entries.get(cursor);
    if (!e) return;
    state.notesFor = { entry: e, row };
    const dl = $('notes-entry');
    dl.replaceChildren();
    for (const [k, v] of [['colTime', showTime(e.time)], ['colLogbook', e.logbook],
      ['colEvent', `${e.categoryName || e.category} / ${e.eventName || e.event}`], ['colText', e.text]]) {
      const dt = document.createElement('dt');
      dt.textContent = t(k);
      const dd = document.createElement('dd');
      dd.textContent = v === null || v === undefined ? '' : String(v);
      dl.append(dt, dd);
    }
    $('notes-list').replaceChildren();
    $('notes-message').textContent = '';
    $('note-text').value = '';
    $('notes').showModal();
    $('note-text').focus();
    loadNotes();
  }

  async function loadNotes() {
    const ctx = state.notesFor;
    const list = $('notes-list');
    try {
      const res = await api(`/v1/entries/${encodeURIComponent(ctx.entry.cursor)}/notes`);
      if (ctx !== state.notesFor) return;
      list.replaceChildren();
      if (!res.notes.length) {
        const li = document.createElement('li');
        li.className = 'empty';
        li.textContent = t('notesNone');
        list.append(li);
      }
      for (const n of res.notes) {
        const li = document.createElement('li');
        li.dataset.id = String(n.id);
        const head = document.createElement('div');
        head.className = 'note-head';
        head.textContent = `${n.user || ''} · ${showTime(n.time)}`;
        const text = document.createElement('p');
        text.className = 'note-text';
        text.textContent = n.text;
        li.append(head, text);
        list.append(li);
      }
    } catch (err) {
      $('notes-message').textContent = t('error', { msg: err.message });
    }
  }

  async function addNote(ev) {
    ev.preventDefault();
    const ctx = state.notesFor;
    const text = $('note-text').value;
    if (!ctx || !text.trim()) return;
    const msg = $('notes-message');
    try {
      await api(`/v1/entries/${encodeURIComponent(ctx.entry.cursor)}/notes`, { method: 'POST', json: { text } });
      $('note-text').value = '';
      msg.textContent = t('noteAdded');
      ctx.entry.hasNotes = true;
      if (ctx.row) markNotes(ctx.row, true);
      await loadNotes();
    } catch (err) {
      msg.textContent = err.status === 403 ? t('readOnly') : t('error', { msg: err.message });
    }
  }

  // ---- CSV export --------------------------------------------------------

  // Start offsets of the records of a CSV text (line breaks inside quotes
  // belong to their field).
  function csvRecordStarts(text) {
    const starts = [];
    let quoted = false, atStart = true;
    for (let i = 0; i < text.length; i++) {
      if (atStart) { starts.push(i); atStart = false; }
      const c = text[i];
      if (c === '"') quoted = !quoted;
      else if (c === '\n' && !quoted) atStart = true;
    }
    return starts;
  }

  async function exportCsv() {
    const button = $('export');
    button.disabled = true;
    say('exporting', { n: 0 });
    try {
      const base = filterParams(true);
      base.set('limit', String(CSV_PAGE_ROWS));
      const parts = [];
      let cursor = null, rows = 0;
      for (;;) {
        const p = new URLSearchParams(base);
        if (cursor) p.set('cursor', cursor);
        const res = await api('/v1/entries?' + p, { headers: { Accept: 'text/csv' }, raw: true });
        let text = await res.text();
        const starts = csvRecordStarts(text);
        const pageRows = Math.max(0, starts.length - 1);
        if (text && !text.endsWith('\n')) text += '\r\n';
        // The header once, from the first page.
        if (parts.length === 0) parts.push(text);
        else if (pageRows > 0) parts.push(text.slice(starts[1]));
        rows += pageRows;
        say('exporting', { n: rows });
        if (pageRows < CSV_PAGE_ROWS) break;
        // The first column is the cursor; the last row's continues the walk.
        const last = starts[starts.length - 1];
        const comma = text.indexOf(',', last);
        const nextCursor = text.slice(last, comma).replace(/^"|"$/g, '');
        if (!nextCursor || nextCursor === cursor) break;
        cursor = nextCursor;
      }
      const blob = new Blob(parts, { type: 'text/csv;charset=utf-8' });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      const from = ($('f-from').value || 'all').replace(/[^0-9T]/g, '');
      a.download = `kestrix-entries-${from}.csv`;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      say('exported', { n: rows });
    } catch (err) {
      sayError(err);
    } finally {
      button.disabled = false;
    }
  }

  // ---- sign in and out ---------------------------------------------------

  function showLogin(message) {
    $('viewer').hidden = true;
    $('sign-out').hidden = true;
    $('login').hidden = false;
    $('token-error').textContent = message || '';
    $('token').value = '';
    $('token').focus();
  }

  function signOut(message) {
    stopLive();
    state.token = '';
    sessionStorage.removeItem(TOKEN_KEY);
    if ($('notes').open) $('notes').close();
    showLogin(message);
  }

  async function startViewer() {
    $('login').hidden = true;
    $('viewer').hidden = false;
    $('sign-out').hidden = false;
    try {
      const [cat, books] = await Promise.all([api('/v1/catalogue'), api('/v1/logbooks')]);
      state.catalogue = cat.categories || [];
      state.logbooks = books.logbooks || [];
    } catch (err) {
      if (err.status !== 401) sayError(err);
      return;
    }
    fillCategorySelect('', '');
    renderLogbooks();
    defaultRange();
    await runQuery();
  }

  // ---- wiring ------------------------------------------------------------

  function rowsInOrder() {
    return [...document.querySelectorAll('#entries tbody tr[data-cursor]')];
  }

  function init() {
    applyTexts();
    $('lang').addEventListener('change', () => {
      state.lang = $('lang').value;
      localStorage.setItem(LANG_KEY, state.lang);
      applyTexts();
    });
    $('token-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      state.token = $('token').value.trim();
      if (!state.token) return;
      sessionStorage.setItem(TOKEN_KEY, state.token);
      $('token').value = '';
      startViewer();
    });
    $('sign-out').addEventListener('click', () => signOut(''));
    $('filters').addEventListener('submit', (ev) => {
      ev.preventDefault();
      runQuery();
    });
    $('f-category').addEventListener('change', () => fillEventSelect(''));
    $('reset').addEventListener('click', () => {
      for (const id of ['f-user', 'f-machine', 'f-text']) $(id).value = '';
      state.excludedBooks.clear();
      fillCategorySelect('', '');
      renderLogbooks();
      defaultRange();
      runQuery();
    });
    $('live').addEventListener('click', () => {
      if (state.live.on) stopLive();
      else startLive();
    });
    $('export').addEventListener('click', exportCsv);

    const table = $('entries');
    table.addEventListener('click', (ev) => {
      const tr = ev.target.closest('tr[data-cursor]');
      if (tr) openNotes(tr.dataset.cursor, tr);
    });
    table.addEventListener('keydown', (ev) => {
      const tr = ev.target.closest('tr[data-cursor]');
      if (!tr) return;
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        openNotes(tr.dataset.cursor, tr);
      } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        const rows = rowsInOrder();
        const i = rows.indexOf(tr) + (ev.key === 'ArrowDown' ? 1 : -1);
        if (i >= 0 && i < rows.length) rows[i].focus();
      }
    });

    $('note-form').addEventListener('submit', addNote);
    $('notes-close').addEventListener('click', () => $('notes').close());
    $('notes').addEventListener('close', () => {
      const ctx = state.notesFor;
      state.notesFor = null;
      if (ctx && ctx.row && ctx.row.isConnected) ctx.row.focus();
    });

    new IntersectionObserver((items) => {
      if (items.some((i) => i.isIntersecting)) loadPage();
    }, { root: $('table-box'), rootMargin: '0px 0px 200px 0px' }).observe($('sentinel'));

    let resizeTimer = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(renderHistogram, 150);
    });

    if (state.token) startViewer();
    else showLogin('');
  }

  init();
})();
