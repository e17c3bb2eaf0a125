// The operator console's behaviour: signs in with the admin token, reads the admin API every few
// seconds and draws what it reads with DOM calls only (text nodes; markup is never built from text).
(function () {
  'use strict';

  const TOKEN_KEY = 'quillet.console.token';
  const INTERVAL_KEY = 'quillet.console.interval';
  const PAGE = 50;
  const CHART_WINDOW_MS = 10 * 60 * 1000;
  const CHART_MIN_SPAN_MS = 30 * 1000;
  const TEXT_LIMIT = 1 << 20;  // characters of a text body shown
  const HEX_LIMIT = 1 << 18;   // bytes of a body shown as hex
  // Relative, so that the page also works below a path prefix of a proxy in front of the relay.
  const API = new URL('../admin/', document.baseURI);
  const SVG_NS = 'http://www.w3.org/2000/svg';

  const $ = (id) => document.getElementById(id);

  const state = {
    token: null,
    timer: 0,
    refreshing: false,
    again: false,
    lastUpdate: 0,
    lockUntil: 0,
    lockTicker: 0,
    readings: [],
    readingCount: 0,
    stats: null,
    pendingPages: [null],
    deadPages: [null],
    detail: null,     // {kind: 'message' | 'dead', id, data}
    bodyView: 'text',
  };

  // ---- building the page: elements, attributes and text nodes, never markup ----

  function setProps(e, props) {
    if (!props) return;
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) {
        if (k === 'onclick') e.addEventListener('click', v);
        else throw new Error('no handler attribute: ' + k);
      } else if (k === 'class') {
        e.setAttribute('class', v);
      } else if (k === 'data') {
        for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = String(dv);
      } else {
        e.setAttribute(k, v === true ? '' : String(v));
      }
    }
  }

  function fill(e, children) {
    for (const c of children.flat(Infinity)) {
      if (c === undefined || c === null || c === false) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    setProps(e, props);
    return fill(e, children);
  }

  function svg(tag, props, ...children) {
    const e = document.createElementNS(SVG_NS, tag);
    setProps(e, props);
    return fill(e, children);
  }

  function show(e, yes) { e.hidden = !yes; }

  // ---- numbers, sizes, durations and times ----

  const numberFormat = new Intl.NumberFormat();
  const localTime = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'short', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  });
  const clockTime = new Intl.DateTimeFormat(undefined, {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  });

  function num(n) { return numberFormat.format(n); }

  function counted(n, one, many) { return num(n) + ' ' + (n === 1 ? one : many); }

  function bytesText(n) {
    if (n < 1024) return num(n) + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let v = n / 1024;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2)) + ' ' + units[i];
  }

  function bytes(n) {
    return el('span', {title: counted(n, 'byte', 'bytes')}, bytesText(n));
  }

  function durationText(seconds) {
    let s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + ' s';
    const d = Math.floor(s / 86400); s -= d * 86400;
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    if (d > 0) return d + ' d ' + h + ' h';
    if (h > 0) return h + ' h ' + m + ' min';
    return m + ' min ' + s + ' s';
  }

  function utcText(d) {
    return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  // A <time> in the operator's zone, with the UTC value on hover; text that does not read as a
  // time is shown as it is.
  function when(text) {
    if (!text) return '–';
    const d = new Date(text);
    if (Number.isNaN(d.getTime())) return String(text);
    return el('time', {datetime: d.toISOString(), title: utcText(d)}, localTime.format(d));
  }

  function clock(d) {
    return el('time', {datetime: d.toISOString(), title: utcText(d)}, clockTime.format(d));
  }

  // ---- the admin API ----

  class ApiError extends Error {
    constructor(status, text, retryAfter) {
      super(text);
      this.status = status;
      this.retryAfter = retryAfter;
    }
    describe() {
      if (this.status === 0) return 'The relay did not answer (' + this.message + ').';
      const what = this.message ? this.message.replace(/\.$/, '') : 'no message';
      return what + ' (HTTP ' + this.status + ').';
    }
  }

  async function api(method, path, params) {
    const url = new URL(path, API);
    for (const [k, v] of Object.entries(params || {}))
      if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, String(v));
    let resp;
    try {
      resp = await fetch(url, {
        method,
        headers: {Authorization: 'Bearer ' + state.token},
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
      });
    } catch (e) {
      throw new ApiError(0, e && e.message ? e.message : String(e));
    }
    if (!resp.ok) {
      let text = '';
      try { text = (await resp.text()).trim(); } catch (e) { /* the status says enough */ }
      throw new ApiError(resp.status, text, resp.headers.get('Retry-After'));
    }
    return resp;
  }

  async function apiJSON(method, path, params) {
    const resp = await api(method, path, params);
    return resp.json();
  }

  // ---- signing in and out, and the lockout ----

  function showLogin(message) {
    show($('console'), false);
    show($('session'), false);
    show($('login'), true);
    setProblem(null);
    $('login-error').textContent = message || '';
    $('token').value = '';
    $('token').focus();
  }

  function showConsole() {
    show($('login'), false);
    show($('console'), true);
    show($('session'), true);
    $('login-error').textContent = '';
  }

  function forgetData() {
    state.readings = [];
    state.stats = null;
    state.pendingPages = [null];
    state.deadPages = [null];
    state.lastUpdate = 0;
    closeDetail();
    for (const id of ['delivery-facts', 'backlog-facts', 'today-facts', 'chart', 'pending-table', 'dead-table',
      'test-result', 'notice', 'pending-page', 'dead-page', 'chart-span'])
      $(id).replaceChildren();
    $('updated').textContent = 'Not updated yet';
  }

  function signOut(message) {
    clearTimeout(state.timer);
    state.token = null;
    sessionStorage.removeItem(TOKEN_KEY);
    forgetData();
    showLogin(message);
  }

  function unauthorizedText() {
    return 'Unauthorized (HTTP 401): the relay did not accept this admin token. ' +
      'Five wrong tokens within five minutes lock this address out for five minutes.';
  }

  function lockText() {
    const left = Math.max(0, Math.ceil((state.lockUntil - Date.now()) / 1000));
    if (left === 0) return 'The lockout has ended: you may try again.';
    return 'Locked out (HTTP 429): too many wrong tokens from this address. Try again in ' +
      durationText(left) + '.';
  }

  // Starts the countdown of a 429; while it runs nothing is polled, and a session that holds a
  // token picks up again when it ends.
  function lockOut(retryAfter) {
    const secs = Number.parseInt(retryAfter || '', 10);
    state.lockUntil = Date.now() + (Number.isFinite(secs) && secs > 0 ? secs : 300) * 1000;
    clearTimeout(state.timer);
    clearInterval(state.lockTicker);
    const tick = () => {
      const text = lockText();
      if (state.token) setProblem(text); else $('login-error').textContent = text;
      if (Date.now() >= state.lockUntil) {
        clearInterval(state.lockTicker);
        state.lockTicker = 0;
        if (state.token) refresh();
      }
    };
    tick();
    state.lockTicker = setInterval(tick, 1000);
  }

  function locked() { return Date.now() < state.lockUntil; }

  // Handles what every call may answer: 401 ends the session (so that a wrong token is never
  // sent again by the polling), 429 waits out the lock. Returns whether it was one of those.
  function authFailure(e) {
    if (!(e instanceof ApiError)) return false;
    if (e.status === 401) { signOut(unauthorizedText()); return true; }
    if (e.status === 429) { lockOut(e.retryAfter); return true; }
    return false;
  }

  async function signIn(ev) {
    ev.preventDefault();
    const token = $('token').value.trim();
    if (!token) return;
    if (/[^\x20-\x7e]/.test(token)) {
      $('login-error').textContent = 'This is not an admin token: it holds characters outside printable ' +
        'ASCII, which a header cannot carry.';
      return;
    }
    const button = $('signin');
    button.disabled = true;
    $('login-error').textContent = 'Signing in…';
    state.token = token;
    try {
      await apiJSON('GET', 'queue/stats');
    } catch (e) {
      state.token = null;
      if (e instanceof ApiError && e.status === 401) $('login-error').textContent = unauthorizedText();
      else if (e instanceof ApiError && e.status === 429) lockOut(e.retryAfter);
      else $('login-error').textContent = 'Could not sign in: ' + describe(e);
      button.disabled = false;
      return;
    }
    button.disabled = false;
    clearInterval(state.lockTicker);
    state.lockUntil = 0;
    sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    showConsole();
    $('main').focus();
    refresh();
  }

  function describe(e) {
    return e instanceof ApiError ? e.describe() : String(e && e.message ? e.message : e);
  }

  // ---- the banner and the notices ----

  function setProblem(text) {
    $('problem').textContent = text || '';
    show($('problem'), !!text);
  }

  function notice(text, bad) {
    const n = $('notice');
    n.replaceChildren(clock(new Date()), ' ', text);
    n.className = 'notice' + (bad ? ' error' : '');
  }

  // ---- polling ----

  function interval() { return Number.parseInt($('interval').value, 10) || 0; }

  function schedule() {
    clearTimeout(state.timer);
    const secs = interval();
    if (state.token && secs > 0 && !locked()) state.timer = setTimeout(refresh, secs * 1000);
  }

  async function refresh() {
    if (!state.token || locked()) return;
    if (state.refreshing) { state.again = true; return; }
    state.refreshing = true;
    clearTimeout(state.timer);
    try {
      // The statistics first and alone: with a token that has become wrong, one request fails,
      // not four that would all count towards the lockout.
      const stats = await apiJSON('GET', 'queue/stats');
      const [circuit, pending, dead] = await Promise.all([
        apiJSON('GET', 'circuit'),
        apiJSON('GET', 'queue/messages', {limit: PAGE, before_id: top(state.pendingPages)}),
        apiJSON('GET', 'deadletters', {limit: PAGE, before_id: top(state.deadPages)}),
      ]);
      if (!state.token) return;
      state.stats = stats;
      record(stats);
      renderDelivery(stats, circuit);
      renderBacklog(stats);
      renderToday(stats);
      renderPending(pending, stats);
      renderDead(dead, stats);
      if (!state.lastUpdate) performance.mark('quillet-console-first-reading');
      // How many readings this page has drawn, for whoever watches it (the browser tests do).
      document.documentElement.dataset.readings = String(++state.readingCount);
      state.lastUpdate = Date.now();
      setProblem(null);
    } catch (e) {
      if (!authFailure(e)) setProblem('Could not read the relay\'s state: ' + describe(e));
    } finally {
      state.refreshing = false;
      markUpdated();
      if (state.again) {
        state.again = false;
        setTimeout(refresh, 0);
      } else {
        schedule();
      }
    }
  }

  function markUpdated() {
    const u = $('updated');
    if (!state.lastUpdate) { u.textContent = 'Not updated yet'; return; }
    const stale = interval() > 0 && Date.now() - state.lastUpdate > 3 * interval() * 1000;
    u.replaceChildren('Updated ', clock(new Date(state.lastUpdate)), stale ? ' (stale)' : '');
    u.className = 'updated' + (stale ? ' stale' : '');
  }

  function top(stack) { return stack[stack.length - 1]; }

  // ---- delivery, backlog, today ----

  function facts(target, rows) {
    const dl = $(target);
    const items = [];
    for (const [term, ...value] of rows) {
      if (value.length === 1 && value[0] === undefined) continue;
      items.push(el('dt', null, term), el('dd', null, value));
    }
    dl.replaceChildren(...items);
  }

  function renderDelivery(stats, circuit) {
    const paused = stats.delivery_paused === true;
    const st = circuit.state || stats.circuit_state;
    const stateClass = {closed: 'state-ok', open: 'state-bad', half_open: 'state-warn'}[st] || 'state-warn';
    const stateWords = {
      closed: 'closed',
      open: 'open: deliveries stopped after repeated failures',
      half_open: 'half-open: one probe delivery is under way',
    }[st] || st;
    let probe;
    if (st === 'open') {
      const secs = circuit.next_probe_in_seconds || stats.next_probe_in_seconds || 0;
      probe = [secs > 0 ? 'in ' + durationText(secs) : 'due now',
        circuit.next_probe ? [' (', when(circuit.next_probe), ')'] : ''];
    }
    const fails = circuit.consecutive_failures ?? stats.consecutive_failures ?? 0;
    facts('delivery-facts', [
      ['Delivery', el('span', {class: 'state ' + (paused ? 'state-warn' : 'state-ok'), id: 'delivery-state'},
        paused ? 'paused' : 'running'), paused ? ' (intake goes on; nothing is sent)' : ''],
      ['Circuit breaker', el('span', {class: 'state ' + stateClass, id: 'breaker-state'}, stateWords)],
      ['Next probe', probe],
      ['Failures in a row', counted(fails, 'failure', 'failures') +
        (circuit.failure_threshold ? ' (opens at ' + num(circuit.failure_threshold) + ')' : '')],
      ['Last failure', circuit.last_failure ? when(circuit.last_failure) : undefined],
    ]);
    $('pause').disabled = paused;
    $('resume').disabled = !paused;
    $('reset').disabled = st === 'closed' && fails === 0;
  }

  function renderBacklog(stats) {
    facts('backlog-facts', [
      ['Pending', el('span', {class: 'big', id: 'pending-count'}, counted(stats.pending, 'message', 'messages'))],
      ['Size', bytes(stats.queue_bytes)],
      ['Oldest', stats.pending > 0 ? durationText(stats.oldest_message_age_seconds) + ' old' : '–'],
      ['Dead letters', el('span', {id: 'dead-count'}, counted(stats.dead, 'dead letter', 'dead letters'))],
    ]);
    drawChart();
  }

  function renderToday(stats) {
    facts('today-facts', [
      ['Forwarded', el('span', {id: 'forwarded-today'}, counted(stats.forwarded_today, 'message', 'messages'))],
      ['Failed attempts', el('span', {id: 'failed-today'}, counted(stats.failed_today, 'attempt', 'attempts'))],
    ]);
  }

  // ---- the chart of the last minutes, from successive readings ----

  function record(stats) {
    const now = Date.now();
    state.readings.push({t: now, pending: stats.pending, fwd: stats.forwarded_today, failed: stats.failed_today});
    while (state.readings.length > 2 && state.readings[0].t < now - CHART_WINDOW_MS) state.readings.shift();
  }

  // The daily counters start again at the relay's midnight: a smaller reading is a new day.
  function delta(now, before) { return now >= before ? now - before : now; }

  function niceCeil(v) {
    if (v <= 1) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
    return 10 * p;
  }

  function drawChart() {
    const rs = state.readings;
    const W = 400, H = 170, L = 40, R = 34, T = 10, B = 24;
    // The time axis grows with the readings, from half a minute to the whole window.
    const now = Date.now();
    const span = Math.min(CHART_WINDOW_MS, Math.max(CHART_MIN_SPAN_MS, rs.length ? now - rs[0].t : 0));
    const from = now - span;
    const x = (t) => L + Math.max(0, (t - from) / span) * (W - L - R);
    const iv = [];
    for (let i = 1; i < rs.length; i++)
      iv.push({t0: rs[i - 1].t, t1: rs[i].t, fwd: delta(rs[i].fwd, rs[i - 1].fwd),
        failed: delta(rs[i].failed, rs[i - 1].failed)});
    const maxP = niceCeil(Math.max(0, ...rs.map((r) => r.pending)));
    const maxI = niceCeil(Math.max(0, ...iv.map((v) => Math.max(v.fwd, v.failed))));
    const yP = (p) => T + (1 - p / maxP) * (H - T - B);
    const yI = (n) => T + (1 - n / maxI) * (H - T - B);
    const sumF = iv.reduce((a, v) => a + v.fwd, 0);
    const sumX = iv.reduce((a, v) => a + v.failed, 0);
    const last = rs.length ? rs[rs.length - 1].pending : 0;
    const covered = rs.length > 1 ? (rs[rs.length - 1].t - rs[0].t) / 1000 : 0;
    const summary = 'Pending now: ' + num(last) + '. Over the last ' + durationText(covered) + ': ' +
      num(sumF) + ' forwarded, ' + num(sumX) + ' failed attempts.';

    const parts = [svg('title', null, summary)];
    for (const f of [0, 0.5, 1]) {
      const y = T + f * (H - T - B);
      parts.push(svg('line', {class: 'grid-line', x1: L, x2: W - R, y1: y, y2: y}));
    }
    parts.push(
      svg('text', {class: 'axis-text', x: L - 6, y: T + 4, 'text-anchor': 'end'}, num(maxP)),
      svg('text', {class: 'axis-text', x: L - 6, y: H - B + 4, 'text-anchor': 'end'}, '0'),
      svg('text', {class: 'axis-text', x: W - R + 6, y: T + 4}, num(maxI)),
      svg('text', {class: 'axis-text', x: W - R + 6, y: H - B + 4}, '0'),
      svg('text', {class: 'axis-text', x: L, y: H - 6}, durationText(span / 1000) + ' ago'),
      svg('text', {class: 'axis-text', x: (L + W - R) / 2, y: H - 6, 'text-anchor': 'middle'},
        durationText(span / 2000) + ' ago'),
      svg('text', {class: 'axis-text', x: W - R, y: H - 6, 'text-anchor': 'end'}, 'now'));
    for (const v of iv) {
      const x0 = x(v.t0), x1 = x(v.t1);
      const w = Math.max(1, (x1 - x0) / 2 - 0.5);
      if (v.fwd > 0)
        parts.push(svg('rect', {class: 'bar-forwarded', x: x0, y: yI(v.fwd), width: w, height: H - B - yI(v.fwd)},
          svg('title', null, num(v.fwd) + ' forwarded')));
      if (v.failed > 0)
        parts.push(svg('rect', {class: 'bar-failed', x: x0 + w + 0.5, y: yI(v.failed), width: w,
          height: H - B - yI(v.failed)}, svg('title', null, num(v.failed) + ' failed')));
    }
    if (rs.length > 0) {
      const pts = rs.map((r) => x(r.t).toFixed(1) + ',' + yP(r.pending).toFixed(1));
      if (rs.length === 1) pts.push((x(rs[0].t) + 1).toFixed(1) + ',' + yP(rs[0].pending).toFixed(1));
      const first = x(rs[0].t).toFixed(1), lastX = x(rs[rs.length - 1].t).toFixed(1);
      parts.push(svg('polygon', {class: 'pending-area',
        points: first + ',' + (H - B) + ' ' + pts.join(' ') + ' ' + lastX + ',' + (H - B)}));
      parts.push(svg('polyline', {class: 'pending-line', points: pts.join(' ')}));
    }
    const chart = svg('svg', {viewBox: '0 0 ' + W + ' ' + H, role: 'img', 'aria-label': summary, id: 'chart-svg'},
      parts);
    $('chart').replaceChildren(chart);
    $('chart-span').textContent = 'left scale: pending; right scale: forwarded and failed between two readings';
  }

  // ---- tables ----

  // Rebuilds a table's content, giving the focus back to the control that had it.
  function rebuild(container, content) {
    const active = document.activeElement;
    const key = active && container.contains(active) ? active.dataset.key : undefined;
    container.replaceChildren(content);
    if (key) {
      const again = container.querySelector('[data-key="' + CSS.escape(key) + '"]');
      if (again) again.focus();
    }
  }

  function table(caption, columns, rows) {
    return el('table', {'aria-label': caption},
      el('thead', null, el('tr', null, columns.map((c) => el('th', {scope: 'col', class: c.cls}, c.label)))),
      el('tbody', null, rows.map((r) => el('tr', {data: {id: r.id}, class: r.selected ? 'selected' : undefined},
        columns.map((c, i) => el('td', {class: c.cls, 'data-label': c.label}, r.cells[i]))))));
  }

  function smallButton(label, key, onclick, extra) {
    return el('button', Object.assign({type: 'button', class: 'small', data: {key}, onclick}, extra || {}), label);
  }

  function pager(prefix, pages, rows, total) {
    const n = pages.length;
    $(prefix + '-first').disabled = n === 1;
    $(prefix + '-prev').disabled = n === 1;
    $(prefix + '-next').disabled = rows.length < PAGE;
    $(prefix + '-page').textContent = rows.length && total !== undefined ?
      'page ' + n + ': ' + counted(rows.length, 'row', 'rows') + ' of ' + num(total) : 'page ' + n;
  }

  function isSelected(kind, id) { return state.detail && state.detail.kind === kind && state.detail.id === id; }

  function renderPending(rows, stats) {
    const columns = [
      {label: 'ID', cls: 'num'}, {label: 'Received'}, {label: 'Age', cls: 'num'}, {label: 'Size', cls: 'num'},
      {label: 'Content type', cls: 'text'}, {label: 'SOAP action', cls: 'text'}, {label: 'Attempts', cls: 'num'},
      {label: 'Last error', cls: 'err'}, {label: 'Actions', cls: 'row-actions'},
    ];
    const box = $('pending-table');
    if (!rows.length) {
      rebuild(box, el('p', {class: 'empty'}, state.pendingPages.length > 1 ?
        'No more pending messages on this page.' : 'No message is waiting: the queue is empty.'));
    } else {
      rebuild(box, table('Pending messages, oldest first', columns, rows.map((m) => ({
        id: m.id,
        selected: isSelected('message', m.id),
        cells: [
          num(m.id), when(m.created_at), durationText(m.age_seconds), bytes(m.body_size), m.content_type,
          m.soap_action || '', num(m.attempts), m.last_error || '',
          [smallButton('Show', 'show-m' + m.id, () => showDetail('message', m.id, m), {'aria-label': 'Show message ' + m.id}),
            smallButton('Park', 'park-m' + m.id, (ev) => park(m.id, ev.currentTarget),
              {'aria-label': 'Park message ' + m.id})],
        ],
      }))));
    }
    pager('pending', state.pendingPages, rows, stats.pending);
  }

  function renderDead(rows, stats) {
    const columns = [
      {label: 'ID', cls: 'num'}, {label: 'Moved'}, {label: 'Reason'}, {label: 'Received'},
      {label: 'Size', cls: 'num'}, {label: 'SOAP action', cls: 'text'}, {label: 'Attempts', cls: 'num'},
      {label: 'Last error', cls: 'err'}, {label: 'Actions', cls: 'row-actions'},
    ];
    const box = $('dead-table');
    if (!rows.length) {
      rebuild(box, el('p', {class: 'empty'}, state.deadPages.length > 1 ?
        'No more dead letters on this page.' : 'No dead letters.'));
    } else {
      rebuild(box, table('Dead letters, newest move first', columns, rows.map((d) => ({
        id: d.id,
        selected: isSelected('dead', d.id),
        cells: [
          num(d.id), when(d.moved_at), d.reason || '–', when(d.created_at), bytes(d.body_size),
          d.soap_action || '', num(d.attempts), d.last_error || '',
          [smallButton('Show', 'show-d' + d.id, () => showDetail('dead', d.id, d), {'aria-label': 'Show dead letter ' + d.id}),
            smallButton('Replay', 'replay-d' + d.id, (ev) => replayOne(d.id, ev.currentTarget),
              {'aria-label': 'Replay dead letter ' + d.id})],
        ],
      }))));
    }
    pager('dead', state.deadPages, rows, stats.dead);
  }

  function pageTo(stacks, action, lastRowId) {
    const stack = state[stacks];
    if (action === 'first') state[stacks] = [null];
    else if (action === 'prev' && stack.length > 1) stack.pop();
    else if (action === 'next' && lastRowId !== undefined) stack.push(lastRowId);
    refresh();
  }

  function lastRowId(container) {
    const rows = $(container).querySelectorAll('tbody tr');
    return rows.length ? rows[rows.length - 1].dataset.id : undefined;
  }

  // ---- one message or dead letter ----

  function closeDetail() {
    state.detail = null;
    show($('detail'), false);
    for (const id of ['detail-headers', 'detail-delivery', 'detail-body', 'detail-actions', 'detail-status', 'body-note'])
      $(id).replaceChildren();
    for (const tr of document.querySelectorAll('tr.selected')) tr.classList.remove('selected');
  }

  function decodeBase64(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function hexDump(data, limit) {
    const n = Math.min(data.length, limit);
    const lines = [];
    for (let off = 0; off < n; off += 16) {
      let hex = '';
      let text = '';
      for (let i = 0; i < 16; i++) {
        if (off + i < n) {
          const b = data[off + i];
          hex += b.toString(16).padStart(2, '0') + ' ';
          text += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
        } else {
          hex += '   ';
        }
        if (i === 7) hex += ' ';
      }
      lines.push(off.toString(16).padStart(8, '0') + '  ' + hex + ' ' + text);
    }
    return lines.join('\n');
  }

  function renderBody() {
    const d = state.detail && state.detail.data;
    const pre = $('detail-body');
    const note = $('body-note');
    if (!d || typeof d.body !== 'string') {
      pre.textContent = '';
      note.textContent = d ? 'The body is not available.' : '';
      return;
    }
    const binary = d.body_encoding === 'base64';
    const data = binary ? decodeBase64(d.body) : null;
    $('body-text').disabled = binary;
    const view = binary ? 'hex' : state.bodyView;
    $('body-text').setAttribute('aria-pressed', String(view === 'text'));
    $('body-hex').setAttribute('aria-pressed', String(view === 'hex'));
    pre.className = 'body' + (view === 'hex' ? ' hex' : '');
    const notes = [];
    if (binary) notes.push('not valid UTF-8 text, so shown as bytes');
    if (view === 'hex') {
      const bytesOf = data || new TextEncoder().encode(d.body);
      pre.textContent = hexDump(bytesOf, HEX_LIMIT);
      if (bytesOf.length > HEX_LIMIT) notes.push('the first ' + counted(HEX_LIMIT, 'byte', 'bytes') + ' shown');
    } else {
      pre.textContent = d.body.length > TEXT_LIMIT ? d.body.slice(0, TEXT_LIMIT) : d.body;
      if (d.body.length > TEXT_LIMIT) notes.push('the first ' + counted(TEXT_LIMIT, 'character', 'characters') + ' shown');
    }
    note.textContent = notes.join('; ');
  }

  function renderDetail() {
    const {kind, id, data: d} = state.detail;
    const isMessage = kind === 'message';
    $('detail-title').textContent = (isMessage ? 'Message ' : 'Dead letter ') + id;
    const headers = [
      ['Content-Type', d.content_type || '–'],
      ['SOAPAction', d.soap_action !== undefined ? d.soap_action : '–'],
      ['Signature', d.signature !== undefined ? el('span', {class: 'mono'}, d.signature) : undefined],
      ['Sender', d.remote_addr || '–'],
      ['Received', when(d.created_at)],
      ['Size', d.body_size !== undefined ? bytes(d.body_size) : undefined],
    ];
    facts('detail-headers', headers);
    const delivery = [
      ['Status', isMessage ? (d.status || 'pending') : 'dead letter'],
      ['Original ID', !isMessage && d.original_id !== undefined ? num(d.original_id) : undefined],
      ['Moved', !isMessage && d.moved_at ? when(d.moved_at) : undefined],
      ['Reason', !isMessage ? (d.reason || '–') : undefined],
      ['Age', d.age_seconds !== undefined ? durationText(d.age_seconds) : undefined],
      ['Attempts', num(d.attempts || 0)],
      ['Last attempt', d.last_attempt ? when(d.last_attempt) : undefined],
      ['Last error', el('span', {class: d.last_error ? 'error' : ''}, d.last_error || 'none')],
    ];
    facts('detail-delivery', delivery);
    renderBody();
    const actions = isMessage ? [
      el('button', {type: 'button', id: 'detail-park', onclick: (ev) => park(id, ev.currentTarget)}, 'Park message'),
      el('button', {type: 'button', id: 'detail-delete', class: 'danger',
        onclick: (ev) => deleteMessage(id, ev.currentTarget)}, 'Delete message'),
    ] : [
      el('button', {type: 'button', id: 'detail-replay', onclick: (ev) => replayOne(id, ev.currentTarget)},
        'Replay dead letter'),
      el('button', {type: 'button', id: 'detail-delete', class: 'danger',
        onclick: (ev) => deleteDead(id, ev.currentTarget)}, 'Delete dead letter'),
    ];
    actions.push(
      el('button', {type: 'button', id: 'detail-reload', onclick: () => showDetail(kind, id)}, 'Reload'),
      el('button', {type: 'button', id: 'detail-close', onclick: () => closeDetail()}, 'Close'));
    $('detail-actions').replaceChildren(...actions);
  }

  async function showDetail(kind, id, summary) {
    state.detail = {kind, id, data: summary || (state.detail && state.detail.id === id ? state.detail.data : {})};
    state.bodyView = 'text';
    for (const tr of document.querySelectorAll('tr.selected')) tr.classList.remove('selected');
    const row = $(kind === 'message' ? 'pending-table' : 'dead-table').querySelector('tr[data-id="' + id + '"]');
    if (row) row.classList.add('selected');
    show($('detail'), true);
    $('detail-status').textContent = 'Loading…';
    renderDetail();
    $('detail-title').focus();
    try {
      const d = await apiJSON('GET', (kind === 'message' ? 'queue/messages/' : 'deadletters/') + id);
      if (!state.detail || state.detail.id !== id || state.detail.kind !== kind) return;
      state.detail.data = d;
      $('detail-status').textContent = '';
      renderDetail();
    } catch (e) {
      if (authFailure(e)) return;
      if (!state.detail || state.detail.id !== id) return;
      let text = describe(e);
      if (e instanceof ApiError && e.status === 404 && /not found/i.test(e.message))
        text = kind === 'message' ?
          'Message ' + id + ' is no longer pending: it was delivered, parked or deleted.' :
          'Dead letter ' + id + ' is gone: it was replayed or deleted.';
      $('detail-status').textContent = text;
    }
  }

  // ---- actions ----

  const dialog = () => $('confirm');

  // Asks before an action that cannot be taken back, naming what it will do. Cancel has the
  // focus, so that Enter alone does nothing harmful.
  function confirmAction(title, text, okLabel) {
    const d = dialog();
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = okLabel;
    return new Promise((resolve) => {
      const done = (yes) => {
        $('confirm-ok').removeEventListener('click', ok);
        $('confirm-cancel').removeEventListener('click', cancel);
        d.removeEventListener('close', closed);
        if (d.open) d.close();
        resolve(yes);
      };
      const ok = () => done(true);
      const cancel = () => done(false);
      const closed = () => done(false);
      $('confirm-ok').addEventListener('click', ok);
      $('confirm-cancel').addEventListener('click', cancel);
      d.addEventListener('close', closed);
      d.showModal();
      $('confirm-cancel').focus();
    });
  }

  // Runs one write call with its button held down, tells the outcome and reads the state again.
  async function act(button, what, call) {
    const focus = document.activeElement;
    if (button) button.disabled = true;
    try {
      const reply = await call();
      notice(what(reply));
      return reply;
    } catch (e) {
      if (!authFailure(e)) notice('Failed: ' + describe(e), true);
      return undefined;
    } finally {
      if (button) button.disabled = false;
      if (focus && document.contains(focus)) focus.focus();
      refresh();
    }
  }

  async function park(id, button) {
    if (!await confirmAction('Park message ' + id + '?',
      'Moves message ' + id + ' out of the queue into the dead letters, with the reason "manual". ' +
      'It is not delivered until someone replays it.', 'Park message ' + id)) return;
    const reply = await act(button, (r) => 'Message ' + id + ' parked as dead letter ' + r.dead_letter_id + '.',
      () => apiJSON('POST', 'queue/messages/' + id + '/deadletter'));
    if (reply && isSelected('message', id)) closeDetail();
  }

  async function deleteMessage(id, button) {
    if (!await confirmAction('Delete message ' + id + '?',
      'Deletes message ' + id + ' from the queue for good: it is never delivered and cannot be restored. ' +
      'Parking keeps it among the dead letters instead.', 'Delete message ' + id)) return;
    const reply = await act(button, () => 'Message ' + id + ' deleted.',
      () => apiJSON('DELETE', 'queue/messages/' + id));
    if (reply && isSelected('message', id)) closeDetail();
  }

  async function replayOne(id, button) {
    if (!await confirmAction('Replay dead letter ' + id + '?',
      'Moves dead letter ' + id + ' back into the queue as a new message, which is delivered to the target again.',
      'Replay dead letter ' + id)) return;
    const reply = await act(button, () => 'Dead letter ' + id + ' moved back to the queue.',
      () => apiJSON('POST', 'deadletters/replay/' + id));
    if (reply && isSelected('dead', id)) closeDetail();
  }

  async function deleteDead(id, button) {
    if (!await confirmAction('Delete dead letter ' + id + '?',
      'Deletes dead letter ' + id + ' for good: it cannot be replayed or restored.', 'Delete dead letter ' + id)) return;
    const reply = await act(button, () => 'Dead letter ' + id + ' deleted.',
      () => apiJSON('DELETE', 'deadletters/' + id));
    if (reply && isSelected('dead', id)) closeDetail();
  }

  // A datetime-local value (the operator's zone) as an RFC 3339 time in UTC, whole seconds.
  function rfc3339(value) {
    if (!value) return undefined;
    const d = new Date(value);
    if (Number.isNaN(d.getTime())) return null;
    return d.toISOString().replace(/\.\d+Z$/, 'Z');
  }

  async function replayFiltered(ev) {
    ev.preventDefault();
    const reason = $('replay-reason').value;
    const since = rfc3339($('replay-since').value);
    const until = rfc3339($('replay-until').value);
    if (since === null || until === null) { notice('Failed: a time in the filter does not read.', true); return; }
    if (since && until && since >= until) {
      notice('Failed: "Moved from" must come before "until before".', true);
      return;
    }
    const what = [];
    if (reason) what.push('with the reason "' + reason + '"');
    if (since) what.push('moved at or after ' + localTime.format(new Date(since)));
    if (until) what.push('moved before ' + localTime.format(new Date(until)));
    const dead = state.stats ? state.stats.dead : undefined;
    const text = what.length ?
      'Moves every dead letter ' + what.join(' and ') + ' back into the queue; each is delivered to the target again.' :
      'No filter is set: moves every dead letter' + (dead !== undefined ? ' (' + counted(dead, 'in all', 'in all') + ')' : '') +
      ' back into the queue; each is delivered to the target again.';
    if (!await confirmAction(what.length ? 'Replay the matching dead letters?' : 'Replay all dead letters?', text,
      what.length ? 'Replay matching dead letters' : 'Replay all dead letters')) return;
    await act($('replay-filtered'), (r) => counted(r.replayed, 'dead letter', 'dead letters') + ' moved back to the queue.',
      () => apiJSON('POST', 'deadletters/replay', {reason, since, until}));
  }

  async function purge() {
    const dead = state.stats ? state.stats.dead : undefined;
    const many = dead === undefined ? 'all dead letters' : dead === 1 ? 'the one dead letter' :
      'all ' + counted(dead, 'dead letter', 'dead letters');
    if (!await confirmAction('Purge all dead letters?',
      'Deletes ' + many + ' for good: nothing purged can be replayed or restored afterwards.',
      'Purge ' + many)) return;
    await act($('purge'), (r) => counted(r.purged, 'dead letter', 'dead letters') + ' deleted.',
      () => apiJSON('DELETE', 'deadletters'));
  }

  async function pause() {
    await act($('pause'), (r) => (r.message || 'Delivery paused') + ': webhooks are still taken in and queued.',
      () => apiJSON('POST', 'delivery/pause'));
  }

  async function resume() {
    await act($('resume'), (r) => (r.message || 'Delivery resumed') + '.', () => apiJSON('POST', 'delivery/resume'));
  }

  async function resetBreaker() {
    await act($('reset'), (r) => 'Circuit breaker reset to ' + r.current_state + ' (it was ' + r.previous_state + ').',
      () => apiJSON('POST', 'circuit/reset'));
  }

  async function testTarget() {
    const out = $('test-result');
    out.textContent = 'Testing the target…';
    const button = $('test');
    button.disabled = true;
    try {
      const r = await apiJSON('POST', 'test-forward');
      const checks = r.tls_verified ? '' : ' Certificate checks are off.';
      if (r.reachable)
        out.replaceChildren(el('span', {class: 'state state-ok'}, 'Reachable: '), r.target + ' answered HTTP ' +
          r.status_code + ' in ' + num(r.latency_ms || 0) + ' ms.' + checks);
      else
        out.replaceChildren(el('span', {class: 'state state-bad'}, 'Not reachable: '), r.target + ': ' +
          (r.error || 'no answer') + (r.latency_ms ? ' (after ' + num(r.latency_ms) + ' ms)' : '') + '.' + checks);
    } catch (e) {
      if (!authFailure(e)) out.textContent = 'Failed: ' + describe(e);
    } finally {
      button.disabled = false;
    }
  }

  async function backup() {
    const button = $('backup');
    button.disabled = true;
    notice('Taking a backup…');
    try {
      const resp = await api('GET', 'backup');
      const blob = await resp.blob();
      const m = /filename="([^"\\/]+)"/.exec(resp.headers.get('Content-Disposition') || '');
      const name = m ? m[1] : 'quillet-backup.db';
      const url = URL.createObjectURL(blob);
      const a = el('a', {href: url, download: name, hidden: true});
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      notice('Backup ' + name + ' (' + bytesText(blob.size) + ') downloaded.');
    } catch (e) {
      if (!authFailure(e)) notice('Backup failed: ' + describe(e), true);
    } finally {
      button.disabled = false;
    }
  }

  // ---- start ----

  function init() {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    $('zone').textContent = zone ? 'the browser\'s time zone, ' + zone : 'the browser\'s time zone';
    const saved = sessionStorage.getItem(INTERVAL_KEY);
    if (saved !== null && [...$('interval').options].some((o) => o.value === saved)) $('interval').value = saved;

    $('login-form').addEventListener('submit', signIn);
    $('signout').addEventListener('click', () => signOut(''));
    $('refresh-now').addEventListener('click', () => refresh());
    $('interval').addEventListener('change', () => {
      sessionStorage.setItem(INTERVAL_KEY, $('interval').value);
      schedule();
    });
    $('pause').addEventListener('click', pause);
    $('resume').addEventListener('click', resume);
    $('reset').addEventListener('click', resetBreaker);
    $('test').addEventListener('click', testTarget);
    $('backup').addEventListener('click', backup);
    $('replay-form').addEventListener('submit', replayFiltered);
    $('purge').addEventListener('click', purge);
    $('pending-first').addEventListener('click', () => pageTo('pendingPages', 'first'));
    $('pending-prev').addEventListener('click', () => pageTo('pendingPages', 'prev'));
    $('pending-next').addEventListener('click', () => pageTo('pendingPages', 'next', lastRowId('pending-table')));
    $('dead-first').addEventListener('click', () => pageTo('deadPages', 'first'));
    $('dead-prev').addEventListener('click', () => pageTo('deadPages', 'prev'));
    $('dead-next').addEventListener('click', () => pageTo('deadPages', 'next', lastRowId('dead-table')));
    $('body-text').addEventListener('click', () => { state.bodyView = 'text'; renderBody(); });
    $('body-hex').addEventListener('click', () => { state.bodyView = 'hex'; renderBody(); });
    setInterval(markUpdated, 1000);

    state.token = sessionStorage.getItem(TOKEN_KEY);
    if (state.token) {
      showConsole();
      refresh();
    } else {
      showLogin('');
    }
  }

  init();
})();
