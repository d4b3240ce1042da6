"use strict";
// The web remote's page. Every text from outside (torrent, file, tracker, tag,
// peer, plugin and setting texts, server messages) goes in as text nodes or
// attribute values, never as markup; every graphic is built as SVG elements.

const $ = (id) => document.getElementById(id);
const SVG_NS = "http://www.w3.org/2000/svg";

// ---- small helpers --------------------------------------------------------

// An element with properties and children; strings become text nodes.
function el(tag, props, ...kids) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k in node && k !== "list") node[k] = v;
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    node.append(typeof kid === "string" || typeof kid === "number" ? String(kid) : kid);
  }
  return node;
}

function svgEl(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  return node;
}

// Our own line drawings on a 24-unit grid.
const ICONS = {
  plus: "M12 5v14M5 12h14",
  magnet: "M6 3v8a6 6 0 0 0 12 0V3h-4v8a2 2 0 0 1-4 0V3zM6 7h4M14 7h4",
  file: "M6 3h8l5 5v13H6zM14 3v5h5M12 11v6M9 14h6",
  trash: "M4 7h16M10 7V4h4v3M6 7l1 13h10l1-13M10 11v5M14 11v5",
  play: "M8 5v14l11-7z",
  pause: "M8 5v14M16 5v14",
  top: "M5 4h14M12 20V9M7 13l5-5 5 5",
  up: "M12 19V5M6 11l6-6 6 6",
  down: "M12 5v14M6 13l6 6 6-6",
  bottom: "M5 20h14M12 4v11M7 11l5 5 5-5",
  turtle: "M3 16h18M5 16a7 7 0 0 1 14 0M19 13h2.5M8 16v3M16 16v3M9 12l3-2 3 2",
  menu: "M4 6h16M4 12h16M4 18h16",
  plugin: "M10 3h4v4h4v4h-2a2 2 0 1 0 0 4h2v5H4v-5h2a2 2 0 1 0 0-4H4V7h6z",
  folder: "M3 6h6l2 2h10v11H3z",
  rename: "M4 20l1-5L16 4l4 4L9 19zM13.5 6.5l4 4",
  details: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 11v6M12 7.5v.5",
  close: "M6 6l12 12M18 6L6 18",
  gear: "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1",
  copy: "M9 9h11v11H9zM5 15H4V4h11v1",
};

function icon(name) {
  const s = svgEl("svg", { viewBox: "0 0 24 24", class: "glyph", "aria-hidden": "true" });
  s.append(svgEl("path", { d: ICONS[name] }));
  return el("span", { class: "ic" }, s);
}

// A row that acts when clicked, and for the keyboard on Enter or Space.
function clickable(node, action) {
  node.tabIndex = 0;
  if (!node.hasAttribute("role")) node.setAttribute("role", "button");
  node.addEventListener("click", action);
  node.addEventListener("keydown", (ev) => {
    if (ev.target !== node || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    action(ev);
  });
  return node;
}

// Redraws, then puts the focus back on the element of the new drawing that
// `find` names, when the focus was on the old one.
function keepFocus(box, redraw, find) {
  const had = box.contains(document.activeElement) ? document.activeElement : null;
  const key = had ? find(had) : null;
  redraw();
  if (key) {
    const again = box.querySelector(key);
    if (again) again.focus({ preventScroll: true });
  }
}

function iconButton(name, tip, onclick) {
  return el("button", { class: "icon", title: tip, "aria-label": tip, onclick }, icon(name));
}

// "{0}" and "{1}" replaced.
function fmt(text, a, b) {
  return String(text).split("{0}").join(String(a)).split("{1}").join(b === undefined ? "" : String(b));
}

function fmtSize(n) {
  if (n === null || n === undefined || typeof n !== "number" || n < 0 || !isFinite(n)) return "-";
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(Math.round(n)) : n.toFixed(2)) + " " + units[i];
}
function fmtSpeed(n) { return typeof n === "number" && n > 0 ? fmtSize(n) + "/s" : "-"; }
function fmtEta(s) {
  if (s === null || s === undefined) return "-";
  if (s < 60) return Math.floor(s) + "s";
  if (s < 3600) return Math.floor(s / 60) + "m";
  if (s < 86400) return Math.floor(s / 3600) + "h";
  return Math.floor(s / 86400) + "d";
}
function fmtMinutes(m) { return m % 60 === 0 ? (m / 60) + "h" : m + "m"; }

// Local storage through a guard: a browser that refuses it (a private window)
// gets the defaults.
const store = {
  get(key, fallback) {
    try { const v = localStorage.getItem(key); return v === null ? fallback : v; } catch (e) { return fallback; }
  },
  set(key, value) { try { localStorage.setItem(key, value); } catch (e) { /* not kept */ } },
  json(key, fallback) {
    try { const v = localStorage.getItem(key); return v === null ? fallback : JSON.parse(v); } catch (e) { return fallback; }
  },
};

const query = new URLSearchParams(location.search);

// ---- requests and toasts --------------------------------------------------

// One request: a reply outside 200-299 throws its trimmed body (or the status);
// 204 or an empty body gives null, anything else is read as JSON. A refused
// sign-in (401) signs the page out instead, and so does a lock-out (429): the
// address failed to sign in too often, every request is refused until the
// lock-out ends, and only asking less lets it end.
async function api(method, path, body) {
  if (view.signedOut) throw signedOutError();
  const init = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const reply = await fetch(path, init);
  if (reply.status === 401 || reply.status === 429) {
    signOut();
    throw signedOutError();
  }
  if (reply.status < 200 || reply.status > 299) {
    const text = (await reply.text()).trim();
    throw new Error(text || reply.status + " " + reply.statusText);
  }
  if (reply.status === 204 || reply.headers.get("Content-Length") === "0") return null;
  const text = await reply.text();
  return text ? JSON.parse(text) : null;
}

function toast(message, info) {
  const box = el("div", { class: info ? "toast info" : "toast", role: "status", text: String(message) });
  const stack = $("toasts");
  stack.append(box);
  // Shown again as a popover so that it stands above an open modal dialog.
  if (typeof stack.showPopover === "function") {
    try { stack.hidePopover(); } catch (e) { /* was not shown */ }
    stack.showPopover();
  }
  setTimeout(() => box.remove(), 8000);
  return box;
}

// A failed request's toast; the sign-in message already says why every request fails.
function failed(e) {
  if (!e || !e.signedOut) toast(e && e.message ? e.message : String(e));
}

function signedOutError() { return Object.assign(new Error(T.signed_out), { signedOut: true }); }

// The server no longer takes the sign-in the browser sends (the web password or
// user name changed). Every further request would be refused again, and counted
// against this address as a failed login, so the page stops asking and says how
// to sign in again: a reload makes the browser ask for the new password.
function signOut() {
  if (view.signedOut) return;
  view.signedOut = true;
  // The other open pages send the same sign-in: they stop too, without asking.
  store.set(SIGN_IN_REFUSED, String(Date.now()));
  if (updates.source) updates.source.close();
  clearInterval(updates.timer);
  const conn = $("conn");
  conn.classList.remove("up");
  conn.classList.add("out");
  conn.title = T.signed_out;
  $("clients").textContent = "";
  // The contact was not lost: the sign-in says what happened instead.
  if (view.lostToast) view.lostToast.remove();
  $("signin").hidden = false;
}

// Every open page of this address sends the one sign-in the browser keeps, so
// after a change of the web password each of them would learn of it by a failed
// login of its own, and a few pages together reach the failed-login limit, which
// locks out the new password too. So the first page refused leaves this mark,
// which the others read (at once, through the storage event, or before they
// next ask), and a page that lost its stream asks again only while it holds a
// lock that all of them share: one refusal per change, however many are open.
const SIGN_IN_REFUSED = "signin.refused";
const signInRefused = () => store.get(SIGN_IN_REFUSED, null) !== null;

// Whether the server is there and takes the sign-in: one request, made by one
// page at a time, and none once another page was refused.
function checkSignIn() {
  const ask = async () => {
    if (view.signedOut) return false;
    if (signInRefused()) {
      signOut();
      return false;
    }
    try {
      await api("GET", "/api/session");
      return true;
    } catch (e) {
      if (!e.signedOut) lostContact(e.message);
      return false;
    }
  };
  if (navigator.locks) return navigator.locks.request("ferrowisp-sign-in", ask);
  // No shared lock outside a secure origin (plain http to another machine): the
  // pages spread their checks over a second and a half instead, so that the
  // first refusal's mark reaches the others before they ask.
  return new Promise((done) => setTimeout(done, Math.random() * 1500)).then(ask);
}

// ---- focus ----------------------------------------------------------------

// What had the focus, to give it back to when a dialog or the drawer closes.
function focusMark() {
  const active = document.activeElement;
  if (!active || active === document.body) return null;
  return { node: active, row: rowFocus(active), dialog: active.closest("dialog"), drawer: active.closest("#drawer") !== null };
}

// Back to the element that had the focus; once the list has been redrawn, to
// the same button of the same torrent's row; and when that one can take no
// focus now (disabled, or in a dialog or the drawer that has closed meanwhile),
// to what had the focus before that opened.
function focusBack(mark, depth) {
  if (!mark || (depth || 0) > 4) return;
  let target = mark.node.isConnected ? mark.node : null;
  if (!target && mark.row) {
    const tr = rowElement(mark.row.hash);
    if (tr) target = mark.row.button >= 0 ? tr.querySelectorAll("button")[mark.row.button] || tr : tr;
  }
  if (target) target.focus();
  if (target && document.activeElement === target) return;
  if (mark.dialog && !mark.dialog.open) return focusBack(mark.dialog.back, (depth || 0) + 1);
  if (mark.drawer && !$("drawer").classList.contains("open")) return focusBack(drawerBack, (depth || 0) + 1);
  const tr = rowElement(view.current);
  if (tr) tr.focus();
}

function showDialog(dlg) {
  if (dlg.open) return;
  dlg.back = focusMark();
  dlg.showModal();
}

function setupDialogs() {
  for (const dlg of document.querySelectorAll("dialog")) dlg.addEventListener("close", () => focusBack(dlg.back));
}

const hashPath = (hash) => "/api/torrents/" + hash;
const pluginPath = (name) => "/api/plugins/" + encodeURIComponent(name);

// ---- state ----------------------------------------------------------------

const view = {
  session: null,
  torrents: [],
  selected: new Set(),
  anchor: null,
  sortCol: clampInt(store.get("sortCol", "0"), 0, 7, 0),
  sortDir: store.get("sortDir", "asc") === "desc" ? "desc" : "asc",
  pageSize: clampInt(store.get("pageSize", "100"), 0, 1e9, 100),
  page: 0,
  cols: store.json("cols", {}) || {},
  failures: 0,
  signedOut: false,
  // The row the keyboard stands on: the list's one stop for the Tab key.
  current: null,
  history: { down: [], up: [] },
  confirm: { "confirm-remove": true, "confirm-tracker-change": true },
};

function clampInt(text, lo, hi, fallback) {
  const n = Number(text);
  return Number.isInteger(n) && n >= lo && n <= hi ? n : fallback;
}

let stateCaptions = null;
function stateText(row) {
  if (row.error) return fmt(T.state_error, row.error);
  if (!stateCaptions) {
    stateCaptions = {
      downloading: T.state_downloading,
      downloading_paused: T.state_downloading_paused,
      downloading_metadata: T.state_downloading_metadata,
      uploading: T.state_uploading,
      uploading_paused: T.state_uploading_paused,
      downloading_queued: T.state_queued,
      uploading_queued: T.state_queued,
      checking_files: T.state_downloading_checking,
      unknown: T.state_unknown,
    };
  }
  return Object.prototype.hasOwnProperty.call(stateCaptions, row.state) ? stateCaptions[row.state] : row.state;
}

// ---- theme ----------------------------------------------------------------

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme;
  $("theme").value = theme;
}
$("theme").addEventListener("change", () => {
  applyTheme($("theme").value);
  store.set("theme", $("theme").value);
});

// ---- live updates ---------------------------------------------------------

function applySnapshot(session, torrents, errors) {
  view.session = session;
  view.torrents = Array.isArray(torrents) ? torrents : [];
  $("version").textContent = "v" + session.version;
  $("rate-down").textContent = fmtSpeed(session.download_rate);
  $("rate-up").textContent = fmtSpeed(session.upload_rate);
  document.title = session.speed_in_title
    ? fmt(T.title_speeds, fmtSpeed(session.download_rate), fmtSpeed(session.upload_rate)) + " Ferrowisp"
    : "Ferrowisp";
  $("dht").textContent = session.dht_nodes === null || session.dht_nodes === undefined ? "-" : String(session.dht_nodes);
  $("count").textContent = fmt(T.num_torrents, view.torrents.length);
  pushRate("down", session.download_rate);
  pushRate("up", session.upload_rate);
  const turtle = $("b-turtle");
  turtle.setAttribute("aria-pressed", session.alt_speed ? "true" : "false");
  renderTable();
  // Readouts that grew may have pushed the header onto a second line.
  if (headerItems.length && headerWraps()) fitHeader();
  const known = new Set(view.torrents.map((t) => t.info_hash));
  for (const h of [...view.selected]) if (!known.has(h)) view.selected.delete(h);
  renderSelection();
  for (const text of errors || []) toast(text);
  view.failures = 0;
  const conn = $("conn");
  conn.classList.add("up");
  conn.title = T.connected;
  $("clients").textContent = session.clients > 0 ? String(session.clients) : "";
}

function lostContact(message) {
  if (view.signedOut) return;
  view.failures++;
  const conn = $("conn");
  conn.classList.remove("up");
  conn.title = T.reconnecting;
  $("clients").textContent = "";
  if (view.failures === 1) view.lostToast = toast(message ? T.lost_contact + ": " + message : T.lost_contact);
}

async function poll() {
  if (signInRefused()) {
    signOut();
    return;
  }
  try {
    const [session, torrents, errors] = await Promise.all([
      api("GET", "/api/session"), api("GET", "/api/torrents"), api("GET", "/api/errors"),
    ]);
    applySnapshot(session, torrents, errors && errors.errors);
  } catch (e) {
    if (!e.signedOut) lostContact(e.message);
  }
}

const updates = { source: null, timer: null };

function openStream() {
  const source = new EventSource("/api/events");
  updates.source = source;
  source.onmessage = (event) => {
    let frame;
    try { frame = JSON.parse(event.data); } catch (e) { return; }
    if (frame && frame.session) applySnapshot(frame.session, frame.torrents, frame.errors);
  };
  source.onerror = () => {
    // The page reconnects by itself rather than leave it to the browser, whose
    // next try would carry a sign-in that a change of the web password may
    // have made a failed login (see SIGN_IN_REFUSED).
    source.close();
    if (view.signedOut) return;
    lostContact(null);
    reconnect();
  };
}

// The stream again once the server is back and takes the sign-in (a second
// later, so that a server that answers but refuses the stream is not asked in
// a loop); every 3 s while it does not answer.
async function reconnect() {
  if (view.signedOut) return;
  if (await checkSignIn()) setTimeout(() => { if (!view.signedOut) openStream(); }, 1000);
  else if (!view.signedOut) setTimeout(reconnect, 3000);
}

function startUpdates() {
  const refresh = query.get("refresh");
  if (refresh === null && typeof EventSource === "function") {
    openStream();
    return;
  }
  const every = refresh === null || !isFinite(Number(refresh)) ? 2 : Number(refresh);
  poll();
  if (every > 0) updates.timer = setInterval(poll, every * 1000);
}

// After an action: its failure is a toast, its success one poll.
async function act(work) {
  try {
    await work();
  } catch (e) {
    failed(e);
    return false;
  }
  poll();
  return true;
}

// ---- sparklines -----------------------------------------------------------

const sparkKeys = { down: "chart.down", up: "chart.up" };
const sparkWidth = {
  down: clampInt(store.json("chart.down", 96), 48, 320, 96),
  up: clampInt(store.json("chart.up", 96), 48, 320, 96),
};

function pushRate(which, rate) {
  const h = view.history[which];
  h.push(typeof rate === "number" && rate > 0 ? rate : 0);
  if (h.length > 60) h.shift();
  drawSpark(which);
}

function drawSpark(which) {
  const box = $("spark-" + which);
  const chart = box.querySelector(".chart");
  const inDrawer = box.closest("#drawer") !== null;
  const w = inDrawer ? Math.max(48, chart.getBoundingClientRect().width || sparkWidth[which]) : sparkWidth[which];
  chart.style.width = inDrawer ? "" : w + "px";
  chart.setAttribute("viewBox", "0 0 " + w + " 24");
  chart.replaceChildren();
  const data = view.history[which];
  if (data.length === 0) return;
  const peak = Math.max(1, ...data);
  const step = w / 59;
  const offset = 60 - data.length;
  const points = data.map((v, i) => ((offset + i) * step).toFixed(1) + "," + (24 * 0.96 - (v / peak) * 24 * 0.92).toFixed(1));
  chart.append(svgEl("polyline", { points: points.join(" ") }));
}

function setupSparks() {
  for (const which of ["down", "up"]) {
    const box = $("spark-" + which);
    const grip = box.querySelector(".grip");
    grip.addEventListener("pointerdown", (down) => {
      if (box.closest("#drawer")) return;
      down.preventDefault();
      const start = sparkWidth[which];
      const move = (ev) => {
        sparkWidth[which] = Math.max(48, Math.min(320, Math.round(start + ev.clientX - down.clientX)));
        drawSpark(which);
      };
      const up = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        store.set(sparkKeys[which], JSON.stringify(sparkWidth[which]));
        fitHeader();
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    });
    box.querySelector(".chart").addEventListener("dblclick", () => {
      sparkWidth[which] = 96;
      store.set(sparkKeys[which], "96");
      drawSpark(which);
      fitHeader();
    });
    drawSpark(which);
  }
}

// ---- torrent table --------------------------------------------------------

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const sortKeys = [
  null, (t) => t.size, (t) => t.progress, null, (t) => t.download_rate, (t) => t.upload_rate, (t) => t.peers, (t) => t.ratio,
];

function sortedRows() {
  const rows = view.torrents.slice();
  const col = view.sortCol;
  const dir = view.sortDir === "desc" ? -1 : 1;
  const byName = (a, b) => collator.compare(a.name, b.name);
  let cmp;
  if (col === 0) cmp = byName;
  else if (col === 3) cmp = (a, b) => collator.compare(stateText(a), stateText(b));
  else cmp = (a, b) => (Number(sortKeys[col](a)) || 0) - (Number(sortKeys[col](b)) || 0);
  rows.sort((a, b) => dir * cmp(a, b) || byName(a, b));
  return rows;
}

let shownOrder = [];

function renderTable() {
  const all = sortedRows();
  shownOrder = all.map((t) => t.info_hash);
  const empty = all.length === 0;
  $("list").hidden = empty;
  $("empty").hidden = !empty;
  const size = view.pageSize;
  const pages = size > 0 ? Math.max(1, Math.ceil(all.length / size)) : 1;
  view.page = Math.min(view.page, pages - 1);
  const first = size > 0 ? view.page * size : 0;
  const rows = size > 0 ? all.slice(first, first + size) : all;
  const pager = $("pager");
  pager.hidden = (size === 100 && all.length <= 100) || empty;
  $("pg-page").textContent = (view.page + 1) + " / " + pages;
  $("pg-rows").textContent = (rows.length ? first + 1 : 0) + "-" + (first + rows.length) + " / " + all.length;
  $("pg-prev").disabled = view.page === 0;
  $("pg-next").disabled = view.page >= pages - 1;

  const body = $("rows");
  // A row made anew takes the keyboard focus of the one it replaces.
  const focusAt = rowFocus(document.activeElement);
  const focusPlace = focusAt ? [...body.children].findIndex((tr) => tr.dataset.hash === focusAt.hash) : -1;

  // A row is made again only when something it shows changed: with hundreds
  // of torrents, rebuilding every row at each snapshot stalls the page.
  const kept = new Map();
  const made = [];
  const wanted = rows.map((t) => {
    const sig = rowSignature(t);
    let entry = rowCache.get(t.info_hash);
    if (!entry || entry.sig !== sig) {
      entry = { sig, tr: tableRow(t) };
      made.push(entry.tr);
    }
    kept.set(t.info_hash, entry);
    return entry.tr;
  });
  const shown = [...body.children];
  const sameOrder = shown.length === wanted.length &&
    shown.every((tr, i) => tr.dataset.hash === wanted[i].dataset.hash);
  if (sameOrder) {
    // The same torrents in the same order: only the rows made anew go in.
    wanted.forEach((tr, i) => { if (shown[i] !== tr) body.replaceChild(tr, shown[i]); });
  } else {
    body.replaceChildren(...wanted);
  }
  rowCache = kept;
  if (!rows.some((t) => t.info_hash === view.current)) {
    // The row the keyboard stood on is gone: its neighbour takes its place.
    const at = focusPlace >= 0 ? Math.min(focusPlace, rows.length - 1) : 0;
    view.current = rows.length ? rows[at].info_hash : null;
  }
  markRows();
  if (focusAt && !body.contains(document.activeElement) && document.activeElement === document.body) {
    const tr = rowElement(focusAt.hash) || rowElement(view.current);
    if (tr) focusInRow(tr, tr.dataset.hash === focusAt.hash ? focusAt.button : -1);
  }
  if (made.length) fitActions(made);
  for (const th of document.querySelectorAll("#list th[data-col]")) {
    const on = Number(th.dataset.col) === view.sortCol;
    th.classList.toggle("asc", on && view.sortDir === "asc");
    th.classList.toggle("desc", on && view.sortDir === "desc");
    if (on) th.setAttribute("aria-sort", view.sortDir === "asc" ? "ascending" : "descending");
    else th.removeAttribute("aria-sort");
  }
}

let rowCache = new Map();

// What a row shows of its torrent (its selection is set apart).
function rowSignature(t) {
  return JSON.stringify([t.name, t.save_path, t.size, t.progress, t.state, t.error, t.paused, t.eta_seconds,
    t.download_rate, t.upload_rate, t.peers, t.peers_total, t.seeds, t.seeds_total, t.ratio]);
}

function rowElement(hash) {
  if (hash === null) return null;
  for (const tr of $("rows").children) if (tr.dataset.hash === hash) return tr;
  return null;
}

// Where in the list an element is: its torrent and which of the row's buttons
// (-1 for the row itself); none outside the list.
function rowFocus(node) {
  const tr = node && node.closest ? node.closest("#rows tr") : null;
  if (!tr) return null;
  return { hash: tr.dataset.hash, button: [...tr.querySelectorAll("button")].indexOf(node) };
}

function focusInRow(tr, button, scroll) {
  const target = button >= 0 ? tr.querySelectorAll("button")[button] || tr : tr;
  target.focus({ preventScroll: true });
  if (scroll) target.scrollIntoView({ block: "nearest" });
}

// Selection marks and tab stops: only the current row and its buttons are in
// the Tab order, so Tab passes the list in one step however long it is.
function markRows() {
  for (const tr of $("rows").children) {
    const hash = tr.dataset.hash;
    const on = view.selected.has(hash);
    tr.classList.toggle("sel", on);
    tr.setAttribute("aria-selected", on ? "true" : "false");
    const stop = hash === view.current ? 0 : -1;
    if (tr.stop !== stop) {
      tr.stop = stop;
      tr.tabIndex = stop;
      for (const b of tr.querySelectorAll("button")) b.tabIndex = stop;
    }
  }
}

const gridCell = (props, ...kids) => el("td", Object.assign({ role: "gridcell" }, props), ...kids);

function tableRow(t) {
  const pct = Math.max(0, Math.min(100, (Number(t.progress) || 0) * 100));
  const filled = Math.round(pct);
  const state = stateText(t);
  const stateCell = gridCell({ title: t.error || null },
    el("span", { class: "state" + (t.error ? " err" : t.state === "uploading" ? " ok" : ""), text: state }),
    !t.paused && t.eta_seconds !== null && t.eta_seconds !== undefined
      ? el("span", { class: "eta", text: T.eta + " " + fmtEta(t.eta_seconds) }) : null);
  const acts = el("div", { class: "acts" },
    t.paused ? iconButton("play", T.resume, () => act(() => api("POST", hashPath(t.info_hash) + "/resume")))
      : iconButton("pause", T.pause, () => act(() => api("POST", hashPath(t.info_hash) + "/pause"))),
    iconButton("folder", T.set_location, () => openFolders(t.save_path,
      (path) => act(() => api("POST", hashPath(t.info_hash) + "/location", { path })))),
    iconButton("rename", T.rename_torrent, () => renameTorrent(t)),
    iconButton("details", T.details, () => openDetails(t)),
    iconButton("trash", T.remove, () => removeTorrents([t], t.name)));
  // The percentage over the fill is drawn again, in the fill's own colours,
  // inside the fill, which cuts it off where the fill ends.
  const percent = pct.toFixed(1) + "%";
  // Peers counts the connected peers that lack some piece; the tooltip adds
  // the seeds, which a download from seeds alone would otherwise not show.
  const peersTip = T.seeds + " " + t.seeds + " (" + t.seeds_total + ")\n" + T.leeches + " " + t.peers + " (" + t.peers_total + ")";
  const tr = el("tr", { role: "row", tabIndex: -1, class: view.selected.has(t.info_hash) ? "sel" : "" },
    gridCell({ title: t.name + "\n" + t.save_path, text: t.name }),
    gridCell({ class: "num", text: t.state === "downloading_metadata" ? "-" : fmtSize(t.size) }),
    gridCell({}, el("div", { class: "bar" }, el("span", { text: percent }),
      filled > 0 ? el("div", { class: "fill", style: "width:" + filled + "%" },
        el("span", { class: "over", "aria-hidden": "true", style: "width:" + (10000 / filled) + "%", text: percent })) : null)),
    stateCell,
    gridCell({ class: "num", text: fmtSpeed(t.download_rate) }),
    gridCell({ class: "num", text: fmtSpeed(t.upload_rate) }),
    gridCell({ class: "num", title: peersTip, text: t.peers + " (" + t.peers_total + ")" }),
    gridCell({ class: "num", text: (Number(t.ratio) || 0).toFixed(2) }),
    gridCell({}, acts));
  tr.dataset.hash = t.info_hash;
  tr.addEventListener("click", (ev) => rowClick(ev, t.info_hash));
  // Shift-click picks a range of rows, not a stretch of the page's text.
  tr.addEventListener("mousedown", (ev) => {
    if (ev.shiftKey && !ev.target.closest("button, a, select, input")) ev.preventDefault();
  });
  return tr;
}

function rowClick(ev, hash) {
  if (ev.target.closest("button, a, select, input")) return;
  pick(hash, ev.shiftKey ? "range" : ev.ctrlKey || ev.metaKey ? "toggle" : "only");
  view.current = hash;
  markRows();
  const tr = rowElement(hash);
  if (tr) tr.focus({ preventScroll: true });
}

// Selects as a click or a key asks: this row alone, this row added or taken
// away, or the range from the last row picked alone or toggled to this one, in
// the order shown.
function pick(hash, how) {
  if (how === "range" && view.anchor !== null) {
    const a = shownOrder.indexOf(view.anchor);
    const b = shownOrder.indexOf(hash);
    if (a >= 0 && b >= 0) view.selected = new Set(shownOrder.slice(Math.min(a, b), Math.max(a, b) + 1));
  } else if (how === "toggle") {
    if (view.selected.has(hash)) view.selected.delete(hash); else view.selected.add(hash);
    view.anchor = hash;
  } else {
    view.selected = new Set([hash]);
    view.anchor = hash;
  }
  markRows();
  renderSelection();
}

// Arrow keys, Home, End and the page keys move through the rows and select as
// a click would (Shift extends, Ctrl only moves); Space or Enter selects the
// row (Ctrl toggles it, Shift extends to it).
function rowKey(ev) {
  const tr = ev.target;
  if (!tr.matches || !tr.matches("#rows > tr")) return;
  const rows = [...$("rows").children];
  const at = rows.indexOf(tr);
  const how = ev.shiftKey ? "range" : ev.ctrlKey || ev.metaKey ? "toggle" : "only";
  let to;
  switch (ev.key) {
    case "ArrowDown": to = at + 1; break;
    case "ArrowUp": to = at - 1; break;
    case "PageDown": to = at + 10; break;
    case "PageUp": to = at - 10; break;
    case "Home": to = 0; break;
    case "End": to = rows.length - 1; break;
    case " ":
    case "Enter":
      ev.preventDefault();
      pick(tr.dataset.hash, how);
      return;
    default: return;
  }
  ev.preventDefault();
  const next = rows[Math.max(0, Math.min(rows.length - 1, to))];
  if (!next || next === tr) return;
  view.current = next.dataset.hash;
  markRows();
  focusInRow(next, -1, true);
  if (how !== "toggle") pick(next.dataset.hash, how);
}

function setupRows() {
  const body = $("rows");
  body.addEventListener("keydown", rowKey);
  // A button reached by Tab or a click makes its row the current one.
  body.addEventListener("focusin", (ev) => {
    const tr = ev.target.closest("tr");
    if (tr && tr.dataset.hash !== view.current) {
      view.current = tr.dataset.hash;
      markRows();
    }
  });
}

function selectedRows() { return view.torrents.filter((t) => view.selected.has(t.info_hash)); }

function renderSelection() {
  const rows = selectedRows();
  const any = rows.length > 0;
  $("b-remove").disabled = !any;
  for (const id of ["b-top", "b-up", "b-down", "b-bottom"]) $(id).disabled = !any;
  $("b-resume").disabled = !rows.some((t) => t.paused);
  $("b-pause").disabled = !rows.some((t) => !t.paused);
  const count = $("selcount");
  const shownBefore = !count.hidden;
  count.hidden = rows.length < 2;
  count.textContent = rows.length > 1 ? fmt(T.num_selected, rows.length) : "";
  // The count coming or going may change what fits in the header.
  if (headerItems.length && (shownBefore !== !count.hidden || headerWraps())) fitHeader();
}

// Column widths: the stored ones, else the defaults; Name takes what is left.
// The rate columns hold the widest rate, "1023.99 MB/s".
const defaultWidths = [null, 110, 130, 110, 110, 110, 80, 60, 140];
function applyColumnWidths() {
  const cols = $("list").querySelectorAll("col");
  cols.forEach((col, i) => {
    const w = view.cols[i] !== undefined ? view.cols[i] : defaultWidths[i];
    col.style.width = w ? w + "px" : "";
  });
}

function setupColumns() {
  applyColumnWidths();
  const heads = $("list").querySelectorAll("thead th");
  heads.forEach((th, i) => {
    if (i === heads.length - 1) return;
    const grip = el("span", { class: "cgrip" });
    grip.addEventListener("click", (ev) => ev.stopPropagation());
    grip.addEventListener("pointerdown", (down) => {
      down.preventDefault();
      down.stopPropagation();
      const start = th.getBoundingClientRect().width;
      const move = (ev) => {
        view.cols[i] = Math.max(40, Math.round(start + ev.clientX - down.clientX));
        applyColumnWidths();
      };
      const up = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        store.set("cols", JSON.stringify(view.cols));
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    });
    th.append(grip);
  });
}

// Until the user drags it, the Actions column fits its widest button group. Only
// the rows just made are measured: reading the width of every row lays out the
// whole table at each update.
let widestActions = 0;
function fitActions(rows) {
  if (view.cols[8] !== undefined) return;
  let widest = widestActions;
  for (const tr of rows) {
    const group = tr.querySelector(".acts");
    if (group) widest = Math.max(widest, group.scrollWidth);
  }
  if (widest > widestActions) {
    widestActions = widest;
    $("list").querySelectorAll("col")[8].style.width = (widest + 17) + "px";
  }
}

function setupSorting() {
  for (const th of document.querySelectorAll("#list th[data-col]")) {
    th.addEventListener("click", () => {
      const col = Number(th.dataset.col);
      if (view.sortCol === col) view.sortDir = view.sortDir === "asc" ? "desc" : "asc";
      else { view.sortCol = col; view.sortDir = "asc"; }
      store.set("sortCol", String(view.sortCol));
      store.set("sortDir", view.sortDir);
      view.page = 0;
      renderTable();
    });
  }
}

function setupPaging() {
  const pick = $("pagesize");
  const fill = () => {
    const sizes = [100, 250, 500];
    if (view.pageSize > 0 && !sizes.includes(view.pageSize)) sizes.push(view.pageSize);
    sizes.sort((a, b) => a - b);
    pick.replaceChildren(...sizes.map((n) => el("option", { value: String(n), text: String(n) })),
      el("option", { value: "0", text: T.all }), el("option", { value: "custom", text: T.custom }));
    pick.value = String(view.pageSize);
  };
  fill();
  pick.addEventListener("change", () => {
    let size = view.pageSize;
    if (pick.value === "custom") {
      const answer = prompt(T.per_page, String(view.pageSize || 100));
      const n = answer === null ? NaN : Number(answer.trim());
      if (Number.isInteger(n) && n >= 1) size = n;
    } else {
      size = Number(pick.value);
    }
    view.pageSize = size;
    store.set("pageSize", String(size));
    view.page = 0;
    fill();
    renderTable();
  });
  $("pg-prev").addEventListener("click", () => { view.page = Math.max(0, view.page - 1); renderTable(); });
  $("pg-next").addEventListener("click", () => { view.page++; renderTable(); });
}

// ---- toolbar --------------------------------------------------------------

function setupToolbar() {
  $("b-resume").addEventListener("click", () => act(() => Promise.all(
    selectedRows().filter((t) => t.paused).map((t) => api("POST", hashPath(t.info_hash) + "/resume")))));
  $("b-pause").addEventListener("click", () => act(() => Promise.all(
    selectedRows().filter((t) => !t.paused).map((t) => api("POST", hashPath(t.info_hash) + "/pause")))));
  $("b-remove").addEventListener("click", () => {
    const rows = selectedRows();
    if (rows.length) removeTorrents(rows, rows.length === 1 ? "\"" + rows[0].name + "\"" : fmt(T.num_torrents, rows.length));
  });
  const queue = (to) => act(async () => {
    // The one nearest the end it goes to moves first, so that the selection keeps
    // its order and neighbours move as one (moved down from the head, the first
    // changed places with the second and the second moved it back).
    const rows = selectedRows().sort((a, b) => a.queue_position - b.queue_position);
    if (to === "top" || to === "down") rows.reverse();
    for (const t of rows) await api("POST", hashPath(t.info_hash) + "/queue", { to });
  });
  $("b-top").addEventListener("click", () => queue("top"));
  $("b-up").addEventListener("click", () => queue("up"));
  $("b-down").addEventListener("click", () => queue("down"));
  $("b-bottom").addEventListener("click", () => queue("bottom"));
  $("b-turtle").addEventListener("click", () =>
    act(() => api("POST", "/api/speed/alt", { enabled: !(view.session && view.session.alt_speed) })));
  $("b-add").addEventListener("click", () => openAdd(true, "add-magnet"));
  $("b-magnet").addEventListener("click", () => openAdd(false, "add-magnet"));
  $("b-file").addEventListener("click", () => openAdd(false, "add-files"));
  $("b-menu").addEventListener("click", openDrawer);
  $("b-plugins").addEventListener("click", openPluginIndex);
}

async function removeTorrents(rows, subject) {
  const answer = await ask("confirm-remove", T.remove_confirm, subject, T.remove_keeps_files,
    T.remove_torrent, T.remove_torrent_and_files);
  if (!answer) return;
  const deleteFiles = answer === "second" ? "true" : "false";
  act(() => Promise.all(rows.map((t) => api("DELETE", hashPath(t.info_hash) + "?delete_files=" + deleteFiles))));
}

async function renameTorrent(t) {
  const answer = prompt(T.rename_torrent, t.name);
  if (answer === null || answer.trim() === "" || answer === t.name) return;
  const name = answer.trim();
  let folder = false;
  try {
    const info = await api("GET", hashPath(t.info_hash) + "/rename");
    if (info && info.folder) folder = (await askPlain(T.rename_folder_too, t.name, null, T.yes)) !== null;
  } catch (e) {
    failed(e);
    return;
  }
  let reply;
  try {
    reply = await api("POST", hashPath(t.info_hash) + "/rename", { name, folder });
  } catch (e) {
    failed(e);
    return;
  }
  if (reply && reply.folder_error) {
    const keep = await askPlain(T.rename_folder_failed, reply.folder_error, T.rename_folder_failed_body, T.yes);
    if (keep === null) {
      await act(() => api("POST", hashPath(t.info_hash) + "/rename", { name: t.name, folder: false }));
      return;
    }
  }
  poll();
}

// ---- header overflow ------------------------------------------------------

// When the header wraps the version goes first, then groups leave it in this
// order; readouts go to the row at the top of the drawer, the rest below it in
// header order. The add buttons are the page's main actions and never leave:
// when they and the drawer's button alone still do not fit, the brand drops
// its name.
const overflowOrder = ["g-queue", "g-read", "g-view", "g-spark", "g-act"];
let headerItems = [];

function headerWraps() {
  const centres = [];
  for (const item of $("top").children) {
    if (item.hidden) continue;
    const r = item.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    centres.push(r.top + r.height / 2);
  }
  return centres.length > 1 && Math.max(...centres) - Math.min(...centres) > 4;
}

function fitHeader() {
  const header = $("top");
  header.classList.remove("tight", "no-version");
  for (const item of headerItems) header.append(item);
  if (headerWraps()) header.classList.add("no-version");
  for (const id of overflowOrder) {
    if (!headerWraps()) break;
    const group = $(id);
    const target = id === "g-read" ? $("drawer-readouts") : $("drawer-tools");
    target.append(group);
    const order = (node) => headerItems.indexOf(node);
    const sorted = [...target.children].sort((a, b) => order(a) - order(b));
    target.append(...sorted);
  }
  if (headerWraps()) header.classList.add("tight");
  drawSpark("down");
  drawSpark("up");
}

// ---- drawer and settings --------------------------------------------------

let drawerFilled = false;
let drawerBack = null;
const pending = new Map();

// The drawer holds the focus while it is open: the page behind it takes none,
// and closing it gives the focus back to what opened it.
function openDrawer() {
  const drawer = $("drawer");
  if (!drawer.classList.contains("open")) drawerBack = focusMark();
  $("dim").hidden = false;
  drawer.classList.add("open");
  for (const id of ["top", "main", "signin"]) $(id).inert = true;
  $("toasts").classList.add("above-foot");
  drawer.focus();
  drawSpark("down");
  drawSpark("up");
  if (!drawerFilled) loadSettings();
}
function closeDrawer() {
  const drawer = $("drawer");
  const wasOpen = drawer.classList.contains("open");
  $("dim").hidden = true;
  drawer.classList.remove("open");
  for (const id of ["top", "main", "signin"]) $(id).inert = false;
  $("toasts").classList.remove("above-foot");
  if (location.hash === "#preferences") history.replaceState(null, "", location.pathname + location.search);
  if (wasOpen) focusBack(drawerBack);
}

async function loadSettings() {
  const box = $("drawer-settings");
  box.replaceChildren(el("p", { class: "muted", text: T.loading }));
  let sections;
  try {
    sections = await api("GET", "/api/settings");
  } catch (e) {
    box.replaceChildren(el("p", { class: "error", text: e.message }));
    return;
  }
  drawerFilled = true;
  pending.clear();
  box.replaceChildren();
  for (const section of sections || []) {
    box.append(el("h3", { text: section.name }));
    for (const s of section.settings || []) box.append(settingControl(s));
  }
  updatePending();
  checkCaptions();
}

function captionText(s) {
  const d = String(s.description || s.name);
  return d.charAt(0).toUpperCase() + d.slice(1);
}

// Settings only the desktop window reads; changing them here changes nothing on
// this page, so they say so.
const desktopOnly = new Set(["theme", "close-action", "show-padding-files", "skip-add-dialog", "tray-icon",
  "minimize-to-tray", "start-with-system", "startup-window", "renderer", "notify-complete"]);

function settingControl(s) {
  // The caption names the control, and its unit describes it.
  const id = "set-" + s.name.replace(/[^A-Za-z0-9_-]/g, "_");
  const caption = el(s.kind === "bool" ? "span" : "label", { class: "caption", text: captionText(s) });
  caption.id = id + "-cap";
  if (s.kind !== "bool") caption.htmlFor = id;
  const label = el("span", { class: "label" }, caption,
    desktopOnly.has(s.name) ? el("span", { class: "scope", text: T.applies_to_desktop_window }) : null);
  const wrap = el("div", { class: "setting " + s.kind, title: s.name });
  wrap.dataset.name = s.name;
  const note = (value, initial) => {
    if (value === initial) pending.delete(s.name); else pending.set(s.name, value);
    updatePending();
  };
  if (s.kind === "bool") {
    const initial = s.value === "true" ? "true" : "false";
    const button = el("button", { class: initial === "true" ? "on" : "", "aria-pressed": initial === "true" ? "true" : "false" },
      label, el("span", { class: "toggle" }));
    button.addEventListener("click", () => {
      const on = !button.classList.contains("on");
      button.classList.toggle("on", on);
      button.setAttribute("aria-pressed", on ? "true" : "false");
      note(on ? "true" : "false", initial);
    });
    wrap.classList.add("bool");
    wrap.append(button);
    return wrap;
  }
  let control;
  const options = Array.isArray(s.options) ? s.options : [];
  if (s.kind === "choice") {
    control = el("select", {});
    if (!options.includes(s.value)) control.append(el("option", { value: s.value, text: s.value, disabled: true }));
    options.forEach((o, i) => control.append(el("option", {
      value: o, text: Array.isArray(s.labels) && s.labels[i] !== undefined ? s.labels[i] : o,
    })));
    control.value = s.value;
    const tip = () => { control.title = control.selectedOptions.length ? control.selectedOptions[0].textContent : ""; };
    tip();
    control.addEventListener("change", () => { tip(); note(control.value, s.value); });
  } else if (s.kind === "int") {
    // A 0 below the range is none set (a new profile's proxy port): an empty
    // box, as the desktop window shows it, and left stored unless typed over.
    const none = s.value === "0" && typeof s.min === "number" && s.min > 0;
    const initial = /^-?\d+$/.test(s.value) && !none ? s.value : "";
    control = el("input", { type: "number", step: "1" });
    if (typeof s.min === "number") control.min = String(s.min);
    if (typeof s.max === "number") control.max = String(s.max);
    control.value = initial;
    control.addEventListener("input", () => note(control.value, initial));
  } else {
    const initial = s.value === "(unset)" ? "" : s.value;
    control = el("input", { type: "text", spellcheck: false });
    control.value = initial;
    control.addEventListener("input", () => note(control.value, initial));
  }
  control.id = id;
  if (s.unit) control.setAttribute("aria-describedby", id + "-unit");
  const ctl = el("div", { class: "ctl" }, control);
  if (s.kind === "dir") {
    ctl.append(el("button", { text: T.browse_folder, "aria-describedby": id + "-cap", onclick: () => openFolders(control.value || null, (path) => {
      control.value = path;
      control.dispatchEvent(new Event("input"));
    }) }));
  }
  if (s.unit) ctl.append(el("span", { class: "unit", id: id + "-unit", text: s.unit }));
  wrap.append(label, ctl);
  return wrap;
}

// Captions cut after their second line, and only those, carry their full text.
function checkCaptions() {
  for (const c of $("drawer-settings").querySelectorAll(".caption")) {
    if (c.scrollHeight > c.clientHeight + 1 || c.scrollWidth > c.clientWidth) c.title = c.textContent;
    else c.removeAttribute("title");
  }
}

function updatePending() {
  $("drawer-note").textContent = pending.size ? pending.size + " " + T.changes_to_save : "";
  $("drawer-save").disabled = pending.size === 0;
}

async function saveSettings() {
  const save = $("drawer-save");
  save.disabled = true;
  $("drawer-note").textContent = T.saving;
  for (const [name, value] of pending) {
    try {
      await api("POST", "/api/settings", { name, value });
    } catch (e) {
      if (!e.signedOut) toast(name + ": " + e.message);
      updatePending();
      return;
    }
  }
  try { await api("POST", "/api/settings/apply"); } catch (e) { failed(e); }
  location.reload();
}

async function loadConfirmSwitches() {
  try {
    const sections = await api("GET", "/api/settings");
    for (const section of sections || []) {
      for (const s of section.settings || []) {
        if (s.name in view.confirm) view.confirm[s.name] = s.value === "true";
      }
    }
  } catch (e) { /* both questions stay on */ }
}

// ---- confirmation ---------------------------------------------------------

// Resolves to null (Cancel), "first" or "second".
function ask(setting, heading, subject, note, first, second) {
  if (setting && view.confirm[setting] === false) return Promise.resolve("first");
  return new Promise((resolve) => {
    const dlg = $("ask-dlg");
    $("ask-head").textContent = heading;
    $("ask-subject").textContent = subject || "";
    $("ask-subject").hidden = !subject;
    $("ask-note").textContent = note || "";
    $("ask-note").hidden = !note;
    $("ask-again").checked = false;
    $("ask-again").parentElement.hidden = !setting;
    $("ask-first").textContent = first;
    $("ask-second").textContent = second || "";
    $("ask-second").hidden = !second;
    let answered = false;
    const done = (answer) => {
      if (answered) return;
      answered = true;
      dlg.close();
      if (answer && setting && $("ask-again").checked) {
        view.confirm[setting] = false;
        api("POST", "/api/settings", { name: setting, value: "false" })
          .then(() => api("POST", "/api/settings/apply"))
          .catch(failed);
      }
      resolve(answer);
    };
    $("ask-cancel").onclick = () => done(null);
    $("ask-first").onclick = () => done("first");
    $("ask-second").onclick = () => done("second");
    dlg.onclose = () => done(null);
    showDialog(dlg);
    // Enter on its own answers no: the first button removes or changes something.
    $("ask-cancel").focus();
  });
}
const askPlain = (heading, subject, note, first) => ask(null, heading, subject, note, first, null);

// ---- file kinds and the file tree ----------------------------------------

const KINDS = {
  video: "mkv mp4 avi mov wmv m4v mpg mpeg flv webm ts m2ts mts vob ogv divx rm rmvb asf 3gp",
  audio: "mp3 flac wav aac ogg oga opus m4a wma alac ape aiff aif mid midi mka wv dsf",
  image: "jpg jpeg png gif bmp webp tif tiff svg heic avif jxl psd",
  archive: "zip rar 7z tar gz bz2 xz zst tgz tbz cab arj ace lzh r00 r01",
  disc: "iso img bin cue mdf mds nrg ccd",
  document: "pdf epub mobi azw azw3 djvu cbz cbr doc docx odt rtf txt md nfo log xls xlsx ods ppt pptx odp",
  subtitle: "srt sub idx ass ssa vtt sup smi",
  program: "exe msi msix appx bat cmd ps1 sh apk dmg deb rpm appimage jar",
  code: "json xml html htm css js py rs c cpp cc h hpp java cs go rb php sql yml yaml toml ini cfg conf csv tsv db sqlite",
};
const kindOf = {};
for (const [kind, list] of Object.entries(KINDS)) for (const ext of list.split(" ")) kindOf[ext] = kind;
const KIND_COLOURS = {
  video: "#c2410c", audio: "#7c3aed", image: "#0e7490", archive: "#a16207", disc: "#475569",
  document: "#2563eb", subtitle: "#0f766e", program: "#b91c1c", code: "#15803d", generic: "#6b7280",
};
// The marks drawn inside the page of a file, per kind.
const KIND_MARKS = {
  video: "M6 7l5 3-5 3z", audio: "M7 12.5a1.5 1.5 0 1 0 0 .1V6l4-1", image: "M4 13l3-4 2 2 2-3 1 5z",
  archive: "M7 4v2M7 7v2M7 10v2", disc: "M8 9.5a1.5 1.5 0 1 0 0 .1", document: "M5 8h6M5 10h6M5 12h4",
  subtitle: "M4 11h8M4 13h5", program: "M5 9l2 2-2 2M8 13h3", code: "M6 8l-2 2 2 2M10 8l2 2-2 2", generic: "",
};

function fileKind(name) {
  const base = String(name).split(/[\\/]/).pop();
  const dot = base.lastIndexOf(".");
  if (dot <= 0) return "generic";
  return kindOf[base.slice(dot + 1).toLowerCase()] || "generic";
}

function kindIcon(name) {
  const kind = fileKind(name);
  const s = svgEl("svg", { viewBox: "0 0 16 16", class: "kind", "aria-hidden": "true" });
  s.append(svgEl("path", { d: "M3 1h7l3 3v11H3z", fill: KIND_COLOURS[kind], "fill-opacity": "0.18", stroke: KIND_COLOURS[kind] }));
  if (KIND_MARKS[kind]) s.append(svgEl("path", { d: KIND_MARKS[kind], fill: "none", stroke: KIND_COLOURS[kind], "stroke-width": "1.3" }));
  return s;
}

function folderIcon() {
  const s = svgEl("svg", { viewBox: "0 0 16 16", class: "kind", "aria-hidden": "true" });
  s.append(svgEl("path", { d: "M1.5 3.5h5l1.5 1.5h6.5v8.5h-13z", fill: "#e0a526", opacity: "0.85" }));
  return s;
}

// Flat rows of a folding tree: files ordered by their folder path (root files
// first), each preceded by the folder rows it does not share with the file
// before it. Connectors are worked out on the full tree, so folding never
// changes how the rows that stay are drawn.
function treeRows(paths) {
  const items = paths.map((p, pos) => {
    const parts = String(p).split(/[\\/]/);
    return { pos, dirs: parts.slice(0, -1), name: parts[parts.length - 1] };
  });
  items.sort((a, b) => {
    const ka = a.dirs.join("\0");
    const kb = b.dirs.join("\0");
    return ka < kb ? -1 : ka > kb ? 1 : a.pos - b.pos;
  });
  const rows = [];
  let prev = [];
  for (const it of items) {
    let common = 0;
    while (common < prev.length && common < it.dirs.length && prev[common] === it.dirs[common]) common++;
    for (let d = common; d < it.dirs.length; d++) {
      rows.push({ dir: true, depth: d, name: it.dirs[d], key: it.dirs.slice(0, d + 1).join("/") });
    }
    rows.push({ dir: false, depth: it.dirs.length, name: it.name, pos: it.pos });
    prev = it.dirs;
  }
  const later = [];
  for (let i = rows.length - 1; i >= 0; i--) {
    const d = rows[i].depth;
    rows[i].last = !later[d];
    rows[i].lines = later.slice(0, d).map(Boolean);
    later[d] = true;
    later.length = d + 1;
  }
  return rows;
}

// Draws the tree into the box; fileCells(pos) gives the cells of a file row.
function drawTree(box, rows, folded, fileCells, redraw) {
  const out = [];
  let hideBelow = Infinity;
  for (const r of rows) {
    if (r.depth > hideBelow) continue;
    hideBelow = Infinity;
    const lead = [];
    for (let k = 1; k < r.depth; k++) lead.push(el("span", { class: r.lines[k] ? "tl v" : "tl" }));
    if (r.depth > 0) lead.push(el("span", { class: r.last ? "tl end" : "tl mid" }));
    if (r.dir) {
      const isFolded = folded.has(r.key);
      if (isFolded) hideBelow = r.depth;
      const row = el("div", { class: "trow dir", title: r.key, "aria-expanded": isFolded ? "false" : "true" }, lead,
        el("span", { class: "caret", text: isFolded ? "\u25B8" : "\u25BE" }), folderIcon(), el("span", { class: "name", text: r.name }));
      row.dataset.key = r.key;
      clickable(row, () => {
        if (folded.has(r.key)) folded.delete(r.key); else folded.add(r.key);
        keepFocus(box, redraw, (node) => node.dataset.key === r.key ? "[data-key=\"" + CSS.escape(r.key) + "\"]" : null);
      });
      out.push(row);
    } else {
      const row = el("div", { class: "trow file" }, lead, fileCells(r.pos, r.name));
      row.dataset.pos = String(r.pos);
      out.push(row);
    }
  }
  box.replaceChildren(...out);
}

// ---- add dialog -----------------------------------------------------------

const adding = { batch: [], current: 0, folded: new Set(), freeAsk: 0 };

function resetAdd() {
  $("add-magnet").value = "";
  $("add-files").value = "";
  $("add-path").value = "";
  $("add-start").checked = true;
  $("add-top").checked = false;
  $("add-stop").value = "None";
  $("add-stop").disabled = false;
  adding.batch = [];
  adding.current = 0;
  drawBatch();
  askFree();
}

const MAGNET_LINE = /^magnet:\?.*xt=urn:bt(ih|mh):[a-z0-9]+/i;

async function openAdd(reset, focus) {
  const dlg = $("add-dlg");
  if (reset) {
    resetAdd();
    try {
      if (navigator.clipboard && navigator.clipboard.readText) {
        const text = await navigator.clipboard.readText();
        const lines = String(text).split(/\r?\n/).map((l) => l.trim()).filter((l) => MAGNET_LINE.test(l));
        if (lines.length && $("add-magnet").value === "") $("add-magnet").value = lines.join("\n");
      }
    } catch (e) { /* the clipboard stays private */ }
  }
  showDialog(dlg);
  $(focus).focus();
}

function askFree() {
  const n = ++adding.freeAsk;
  const path = $("add-path").value;
  const shown = (text) => { if (n === adding.freeAsk) $("add-free").textContent = text; };
  api("GET", "/api/fs/free?path=" + encodeURIComponent(path))
    .then((r) => shown(r && typeof r.free === "number" ? fmt(T.free_space_on_disk, fmtSize(r.free)) : ""))
    .catch(() => shown(""));
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).split(",")[1] || "");
    reader.onerror = () => reject(new Error(fmt(T.could_not_read_file, file.name)));
    reader.readAsDataURL(file);
  });
}

async function inspectFiles() {
  const files = [...$("add-files").files];
  adding.batch = [];
  adding.current = 0;
  drawBatch();
  if (files.length === 0) return;
  let texts;
  try {
    texts = await Promise.all(files.map(readBase64));
  } catch (e) {
    failed(e);
    return;
  }
  const body = texts.length === 1 ? { torrent_file: texts[0] } : texts.map((t) => ({ torrent_file: t }));
  let reply;
  try {
    reply = await api("POST", "/api/torrents/inspect", body);
  } catch (e) {
    failed(e);
    return;
  }
  const list = Array.isArray(reply) ? reply : [reply];
  adding.batch = list.map((info, i) => ({
    base64: texts[i], name: info.name, total_size: info.total_size, files: info.files || [],
    ticks: (info.files || []).map(() => true),
  }));
  drawBatch();
}

function drawBatch() {
  const panes = $("add-panes");
  panes.hidden = adding.batch.length === 0;
  panes.classList.toggle("single", adding.batch.length === 1);
  const batch = $("add-batch");
  batch.hidden = adding.batch.length < 2;
  batch.replaceChildren(...adding.batch.map((t, i) => {
    const pick = el("button", { class: "entry", title: t.name, "aria-current": i === adding.current ? "true" : null,
      onclick: () => {
        adding.current = i;
        keepFocus(batch, drawBatch, () => "[data-at=\"" + i + "\"]");
      } }, el("span", { class: "title", text: t.name }), el("span", { class: "muted", text: fmtSize(t.total_size) }));
    pick.dataset.at = String(i);
    return el("li", { class: i === adding.current ? "cur" : "" }, pick);
  }));
  const t = adding.batch[adding.current];
  if (!t) return;
  const ticked = t.ticks.filter(Boolean).length;
  // The size of what will be downloaded: the ticked files.
  const size = ticked === t.files.length ? t.total_size : t.files.reduce((sum, f, i) => sum + (t.ticks[i] ? f.size : 0), 0);
  $("add-head").textContent = t.name + " - " + fmtSize(size) + ", " + ticked + "/" + t.files.length +
    (t.files.length > 1 ? " files" : " file");
  $("add-head").title = t.name;
  const rows = treeRows(t.files.map((f) => f.path));
  drawTree($("add-tree"), rows, adding.folded, (pos, name) => {
    const box = el("input", { type: "checkbox", checked: t.ticks[pos], "aria-label": t.files[pos].path });
    box.dataset.pos = String(pos);
    box.addEventListener("change", () => {
      t.ticks[pos] = box.checked;
      keepFocus($("add-tree"), drawBatch, () => "input[data-pos=\"" + pos + "\"]");
    });
    return [box, kindIcon(name), el("span", { class: "name", text: name, title: t.files[pos].path }),
      el("span", { class: "size", text: fmtSize(t.files[pos].size) })];
  }, drawBatch);
}

function submitAdd() {
  const magnets = $("add-magnet").value.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");
  const haveFiles = $("add-files").files.length > 0;
  if (magnets.length === 0 && !haveFiles) { toast(T.give_magnet_or_file); return; }
  if (magnets.length && haveFiles) { toast(T.give_not_both); return; }
  const common = { start: $("add-start").checked, top_of_queue: $("add-top").checked, stop_condition: $("add-stop").value };
  const path = $("add-path").value.trim();
  if (path) common.save_path = path;
  const entries = [];
  for (const m of magnets) entries.push(Object.assign({ magnet: m }, common));
  for (const t of adding.batch) {
    const entry = Object.assign({ torrent_file: t.base64 }, common);
    const ticked = t.files.filter((f, i) => t.ticks[i]).map((f) => f.index);
    if (t.files.length && ticked.length === 0) { toast(T.all_files_unticked); return; }
    if (ticked.length < t.files.length) entry.only_files = ticked;
    entries.push(entry);
  }
  if (entries.length === 0) { toast(T.nothing_to_add); return; }
  $("add-dlg").close();
  // Sent: the next add, by any of the buttons, starts from an empty dialog.
  resetAdd();
  act(async () => {
    const reply = await api("POST", "/api/torrents", entries.length === 1 ? entries[0] : entries);
    // A torrent the client holds already is not added again: it is named instead.
    const present = reply && Array.isArray(reply.already_present) ? reply.already_present : [];
    const added = entries.length - present.length;
    if (added > 0) {
      toast(fmt(magnets.length ? T.magnets_queued : T.torrents_added, added), true);
    }
    for (const hash of present) {
      const known = view.torrents.find((t) => t.info_hash === hash);
      toast(fmt(T.torrents_duplicate, known ? known.name : hash), true);
    }
  });
}

function setupAdd() {
  $("add-cancel").addEventListener("click", () => $("add-dlg").close());
  $("add-ok").addEventListener("click", submitAdd);
  $("add-files").addEventListener("change", inspectFiles);
  $("add-path").addEventListener("input", askFree);
  $("add-start").addEventListener("change", () => { $("add-stop").disabled = !$("add-start").checked; });
  $("add-browse").addEventListener("click", () => openFolders($("add-path").value.trim() || null, (path) => {
    $("add-path").value = path;
    askFree();
  }));
  // Files dropped anywhere on the page go to the add dialog.
  let depth = 0;
  const hasFiles = (ev) => ev.dataTransfer && [...ev.dataTransfer.types].includes("Files");
  document.addEventListener("dragenter", (ev) => { if (hasFiles(ev)) { depth++; $("drop").hidden = false; } });
  document.addEventListener("dragleave", (ev) => { if (hasFiles(ev) && --depth <= 0) { depth = 0; $("drop").hidden = true; } });
  document.addEventListener("dragover", (ev) => { if (hasFiles(ev)) ev.preventDefault(); });
  document.addEventListener("drop", (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    depth = 0;
    $("drop").hidden = true;
    const torrents = [...ev.dataTransfer.files].filter((f) => f.name.toLowerCase().endsWith(".torrent"));
    if (torrents.length === 0) { toast(T.give_magnet_or_file); return; }
    const files = new DataTransfer();
    for (const f of torrents) files.items.add(f);
    $("add-files").files = files.files;
    $("add-magnet").value = "";
    if (!$("add-dlg").open) {
      showDialog($("add-dlg"));
      askFree();
    }
    inspectFiles();
  });
}

// ---- folder browser -------------------------------------------------------

const browsing = { path: null, parent: null, done: null };

async function openFolders(start, done) {
  browsing.done = done;
  const dlg = $("folder-dlg");
  // The folder given, else the configured save folder, else the downloads
  // folder; one that does not exist opens at the nearest folder above it.
  const candidates = [];
  if (start) candidates.push(start);
  try {
    const sections = await api("GET", "/api/settings");
    for (const section of sections || []) {
      for (const s of section.settings || []) {
        if (s.name === "save-path" && s.value && s.value !== "(unset)") candidates.push(s.value);
      }
    }
  } catch (e) { /* the downloads folder still serves */ }
  try {
    const roots = await api("GET", "/api/fs/roots");
    if (roots && roots.downloads) candidates.push(roots.downloads);
  } catch (e) { /* as above */ }
  let error = null;
  for (const candidate of candidates) {
    for (let path = candidate, up = 0; path && up < 64; path = parentPath(path), ++up) {
      try {
        showListing(await api("GET", "/api/fs/list?path=" + encodeURIComponent(path)));
        showDialog(dlg);
        return;
      } catch (e) { error = error || e; }
    }
  }
  if (error) failed(error); else toast(T.no_subfolders);
}

// The folder above a path as the server writes it, or null at a root.
function parentPath(path) {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut < 0) return null;
  if (cut === 0) return trimmed.length > 1 ? "/" : null;
  const above = trimmed.slice(0, cut);
  return /^[A-Za-z]:$/.test(above) ? above + "\\" : above;
}

async function listFolder(path) {
  let listing;
  try {
    listing = await api("GET", "/api/fs/list?path=" + encodeURIComponent(path));
  } catch (e) {
    failed(e);
    return false;
  }
  showListing(listing);
  return true;
}

function showListing(listing) {
  browsing.path = listing.path;
  browsing.parent = listing.parent;
  $("folder-path").textContent = listing.path;
  $("folder-parent").disabled = !listing.parent;
  const entries = listing.entries || [];
  $("folder-list").replaceChildren(...(entries.length ? entries.map((e) =>
    el("button", { title: e.path, onclick: () => listFolder(e.path) }, folderIcon(), e.name))
    : [el("p", { text: T.no_subfolders })]));
}

function joinPath(base, name) {
  const sep = base.includes("\\") ? "\\" : "/";
  return base.endsWith(sep) ? base + name : base + sep + name;
}

function setupFolders() {
  $("folder-parent").addEventListener("click", () => { if (browsing.parent) listFolder(browsing.parent); });
  $("folder-new").addEventListener("click", async () => {
    const name = prompt(T.new_folder_name, "");
    if (name === null || name.trim() === "" || browsing.path === null) return;
    try {
      const listing = await api("POST", "/api/fs/mkdir", { path: joinPath(browsing.path, name.trim()) });
      showListing(listing);
      toast(fmt(T.folder_created, listing.path), true);
    } catch (e) {
      failed(e);
    }
  });
  $("folder-cancel").addEventListener("click", () => $("folder-dlg").close());
  $("folder-use").addEventListener("click", () => {
    $("folder-dlg").close();
    if (browsing.done && browsing.path !== null) browsing.done(browsing.path);
  });
}

// ---- details panel --------------------------------------------------------

const details = { hash: null, name: "", tiers: 0, menu: [], folded: new Set(), files: [] };
const STREAMABLE = /\.(mp4|m4v|mkv|webm|avi|mov|wmv|flv|mpg|mpeg|m2ts|mts|ts|ogv|mp3|flac|aac|m4a|opus|ogg|oga|wav)$/i;
const PRIORITIES = () => [[0, T.priority_skip], [1, T.priority_normal], [2, T.priority_high], [3, T.priority_max]];

function openDetails(t) {
  details.hash = t.info_hash;
  details.name = t.name;
  // Nothing of the torrent shown before stays while this one's parts load.
  details.files = [];
  for (const id of ["details-tree", "tracker-list", "tag-list"]) $(id).replaceChildren();
  $("file-menu").hidden = true;
  $("details-name").textContent = t.name;
  $("details-name").title = t.name;
  showTab("files");
  showDialog($("details-dlg"));
  loadDetails();
}

function showTab(name, focus) {
  for (const tab of document.querySelectorAll("#details-dlg .tab")) {
    const on = tab.dataset.tab === name;
    tab.classList.toggle("cur", on);
    tab.setAttribute("aria-selected", on ? "true" : "false");
    tab.tabIndex = on ? 0 : -1;
    if (on && focus) tab.focus();
  }
  for (const pane of document.querySelectorAll("#details-dlg .tabpane")) pane.hidden = pane.id !== "tab-" + name;
}

// The tabs are one stop for Tab; the arrow keys, Home and End go from tab to tab.
function tabKey(ev) {
  const tabs = [...document.querySelectorAll("#details-dlg .tab")];
  const at = tabs.indexOf(ev.target);
  if (at < 0) return;
  const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[ev.key];
  if (to === undefined) return;
  ev.preventDefault();
  showTab(tabs[(to + tabs.length) % tabs.length].dataset.tab, true);
}

async function loadDetails() {
  const hash = details.hash;
  if (!hash) return;
  const base = hashPath(hash);
  const [files, trackers, tags, menu] = await Promise.allSettled([
    api("GET", base + "/files"), api("GET", base + "/trackers"), api("GET", base + "/tags"), api("GET", "/api/plugins/file-menu"),
  ]);
  if (details.hash !== hash) return;
  const refused = [files, trackers, tags, menu].find((r) => r.status === "rejected");
  if (refused) failed(refused.reason);
  if (menu.status === "fulfilled") details.menu = Array.isArray(menu.value) ? menu.value : [];
  if (files.status === "fulfilled") { details.files = files.value || []; drawFiles(); }
  if (trackers.status === "fulfilled") drawTrackers(trackers.value || []);
  if (tags.status === "fulfilled") drawTags(tags.value);
}

function drawFiles() {
  const hash = details.hash;
  const files = details.files;
  const rows = treeRows(files.map((f) => f.name));
  drawTree($("details-tree"), rows, details.folded, (pos, name) => {
    const f = files[pos];
    const pick = el("select", { title: T.priority, "aria-label": T.priority + ": " + f.name });
    for (const [value, label] of PRIORITIES()) pick.append(el("option", { value: String(value), text: label }));
    pick.value = String(f.priority);
    pick.addEventListener("change", () =>
      act(() => api("POST", hashPath(hash) + "/files", { index: f.index, priority: Number(pick.value) })));
    // The name and the controls share a line where they fit; on a narrow
    // screen the controls take a line of their own below the whole name.
    const tools = [el("span", { class: "size", text: fmtSize(f.length) + " - " + Math.floor((Number(f.progress) || 0) * 100) + "%" })];
    if (STREAMABLE.test(f.name)) {
      const href = hashPath(hash) + "/files/" + f.index + "/stream";
      tools.push(el("span", { class: "stream" },
        el("a", { class: "btn", href, target: "_blank", rel: "noopener noreferrer", title: T.play_in_browser, text: T.play }),
        el("button", { title: T.copy_stream_url_hint, text: T.copy_stream_url, onclick: () => copyUrl(new URL(href, location.href).href) })));
    }
    tools.push(pick);
    if (details.menu.length) {
      const open = (x, y) => openFileMenu(x, y, f, name);
      tools.push(el("button", { class: "icon more", title: T.actions, "aria-label": T.actions, text: "\u22EF",
        onclick: (ev) => { const r = ev.currentTarget.getBoundingClientRect(); open(r.left, r.bottom); } }));
    }
    return el("div", { class: "fcells" }, kindIcon(name), el("span", { class: "name", text: name, title: f.name }),
      el("span", { class: "ftools" }, tools));
  }, drawFiles);
  if (details.menu.length) {
    for (const row of $("details-tree").querySelectorAll(".trow.file")) {
      row.addEventListener("contextmenu", (ev) => {
        const f = files[Number(row.dataset.pos)];
        if (!f) return;
        ev.preventDefault();
        openFileMenu(ev.clientX, ev.clientY, f, f.name.split(/[\\/]/).pop());
      });
    }
  }
}

async function copyUrl(url) {
  try {
    await navigator.clipboard.writeText(url);
    toast(T.copied_to_clipboard, true);
  } catch (e) {
    prompt(T.copy_stream_url, url);
  }
}

function openFileMenu(x, y, f, name) {
  const menu = $("file-menu");
  const hash = details.hash;
  menu.replaceChildren(...details.menu.map((item) => el("button", {
    text: item.title + ": " + item.label,
    onclick: () => {
      menu.hidden = true;
      if (menu.back && menu.back.isConnected) menu.back.focus();
      api("POST", pluginPath(item.plugin) + "/event", { kind: "filemenu", id: item.id, hash, index: f.index, name: f.name })
        .catch(failed);
    },
  })));
  menu.hidden = false;
  const panel = $("details-dlg").getBoundingClientRect();
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(4, Math.min(x - panel.left, panel.width - w - 4)) + "px";
  menu.style.top = Math.max(4, Math.min(y - panel.top, panel.height - h - 4)) + "px";
  menu.back = document.activeElement;
  const first = menu.querySelector("button");
  if (first) first.focus();
}

// The file menu for the keyboard: arrows go from item to item, Escape closes it
// (and only it) and gives the focus back.
function fileMenuKey(ev) {
  const menu = $("file-menu");
  const items = [...menu.querySelectorAll("button")];
  const at = items.indexOf(document.activeElement);
  if (ev.key === "Escape") {
    ev.preventDefault();
    ev.stopPropagation();
    menu.hidden = true;
    if (menu.back && menu.back.isConnected) menu.back.focus();
  } else if ((ev.key === "ArrowDown" || ev.key === "ArrowUp") && items.length) {
    ev.preventDefault();
    items[(at + (ev.key === "ArrowDown" ? 1 : items.length - 1)) % items.length].focus();
  }
}

function drawTrackers(rows) {
  const hash = details.hash;
  details.tiers = rows.filter((r) => r.kind === "tier").length;
  const list = $("tracker-list");
  list.replaceChildren(...rows.map((r) => {
    const parts = [el("span", { class: "label", text: r.label, title: r.label })];
    if (r.kind !== "tier") {
      let status = r.status || "";
      if (r.seeders !== null && r.seeders !== undefined && r.leechers !== null && r.leechers !== undefined) {
        status += " - " + T.seeds + " " + r.seeders + " / " + T.leeches + " " + r.leechers;
      }
      parts.push(el("span", { class: "status", text: status, title: status }));
    }
    if (r.kind === "tracker") {
      parts.push(el("button", { text: T.edit, onclick: async () => {
        const url = prompt(T.tracker_url, r.label);
        if (url === null || url.trim() === "" || url.trim() === r.label) return;
        if (!(await ask("confirm-tracker-change", T.confirm_tracker_edit, url.trim(), null, T.yes, null))) return;
        if (await act(() => api("POST", hashPath(hash) + "/trackers/edit", { from: r.label, url: url.trim() }))) loadDetails();
      } }));
      parts.push(el("button", { class: "danger", text: T.remove, onclick: async () => {
        if (!(await ask("confirm-tracker-change", fmt(T.confirm_remove_tracker, r.label), r.label, null, T.yes, null))) return;
        if (await act(() => api("POST", hashPath(hash) + "/trackers/remove", { url: r.label }))) loadDetails();
      } }));
    }
    return el("div", { class: "tk " + r.kind }, parts);
  }));
  const tier = $("tracker-tier");
  const options = [];
  for (let i = 0; i < details.tiers; i++) options.push(el("option", { value: String(i), text: T.tier + " #" + i }));
  options.push(el("option", { value: String(details.tiers), text: T.new_tier }));
  tier.replaceChildren(...options);
  tier.value = String(details.tiers);
}

async function addTracker() {
  const url = $("tracker-url").value.trim();
  if (!url || !details.hash) return;
  try {
    await api("POST", hashPath(details.hash) + "/trackers", { url, tier: Number($("tracker-tier").value) });
  } catch (e) {
    toast(T.tracker_url_invalid);
    return;
  }
  $("tracker-url").value = "";
  poll();
  loadDetails();
}

function drawTags(reply) {
  const hash = details.hash;
  const all = (reply && reply.all) || [];
  const on = new Set((reply && reply.on) || []);
  const list = $("tag-list");
  const ticked = () => [...list.querySelectorAll("input:checked")].map((b) => b.value);
  list.replaceChildren(...(all.length ? all.map((name) => {
    const box = el("input", { type: "checkbox", value: name, checked: on.has(name) });
    box.addEventListener("change", () => act(() => api("POST", hashPath(hash) + "/tags", { tags: ticked() })));
    return el("label", {}, box, name);
  }) : [el("p", { class: "muted", text: T.no_tags_yet })]));
  $("tag-add").onclick = async () => {
    const name = $("tag-new").value.trim();
    if (!name) return;
    if (await act(() => api("POST", hashPath(hash) + "/tags", { tags: ticked().concat([name]) }))) {
      $("tag-new").value = "";
      loadDetails();
    }
  };
  drawLimits(reply || {});
}

function limitPicker(pick, current, presets, show, member) {
  const hash = details.hash;
  const options = [el("option", { value: "global", text: T.share_ratio_global }), el("option", { value: "0", text: T.share_ratio_none })];
  for (const p of presets) options.push(el("option", { value: String(p), text: show(p, true) }));
  if (typeof current === "number" && current > 0 && !presets.includes(current)) {
    options.push(el("option", { value: String(current), text: show(current, false) }));
  }
  pick.replaceChildren(...options);
  pick.value = current === null || current === undefined ? "global" : String(current);
  pick.onchange = () => {
    const value = pick.value === "global" ? null : Number(pick.value);
    act(() => api("POST", hashPath(hash) + "/limits", { [member]: value }));
  };
}

function drawLimits(reply) {
  limitPicker($("limit-ratio"), reply.ratio_limit, [1, 2, 3, 5], (r, preset) => r.toFixed(preset ? 1 : 2), "ratio");
  limitPicker($("limit-time"), reply.seed_time_limit, [30, 60, 360, 1440], (m) => fmtMinutes(m), "seed_minutes");
}

function setupDetails() {
  for (const tab of document.querySelectorAll("#details-dlg .tab")) tab.addEventListener("click", () => showTab(tab.dataset.tab));
  document.querySelector("#details-dlg .tabs").addEventListener("keydown", tabKey);
  $("file-menu").addEventListener("keydown", fileMenuKey);
  $("details-close").addEventListener("click", () => $("details-dlg").close());
  $("details-dlg").addEventListener("close", () => { details.hash = null; $("file-menu").hidden = true; });
  $("tracker-add").addEventListener("click", addTracker);
  $("tracker-url").addEventListener("keydown", (ev) => { if (ev.key === "Enter") addTracker(); });
  $("tag-new").addEventListener("keydown", (ev) => { if (ev.key === "Enter") $("tag-add").click(); });
  $("reannounce").addEventListener("click", () => act(async () => {
    await api("POST", hashPath(details.hash) + "/reannounce");
    toast(T.reannounce_sent, true);
  }));
  document.addEventListener("pointerdown", (ev) => {
    if (!$("file-menu").hidden && !$("file-menu").contains(ev.target)) $("file-menu").hidden = true;
  }, true);
}

// ---- plugins --------------------------------------------------------------

const plugins = { list: [], open: null, formId: null, timer: null };

async function loadPlugins() {
  try {
    const list = await api("GET", "/api/plugins");
    plugins.list = Array.isArray(list) ? list : [];
    $("b-plugins").hidden = false;
    // One more button may push the header onto a second line.
    if (headerItems.length && headerWraps()) fitHeader();
    drawPluginPicker();
    return true;
  } catch (e) {
    return false;
  }
}

function pluginIcon(path) {
  const s = svgEl("svg", { viewBox: "0 0 16 16", width: "18", height: "18", "aria-hidden": "true" });
  s.append(svgEl("path", { d: path, fill: "currentColor" }));
  return s;
}

async function openPluginIndex() {
  if (!(await loadPlugins())) { toast(T.lost_contact); return; }
  drawPluginIndex();
  showDialog($("plugins-dlg"));
}

function drawPluginIndex() {
  const box = $("plugin-index");
  if (plugins.list.length === 0) { box.replaceChildren(el("p", { class: "muted", text: T.plugins_none })); return; }
  box.replaceChildren(...plugins.list.map((p) => {
    const perms = (p.permissions || []).join(", ");
    let note;
    if (p.error) note = el("span", { class: "note error", text: p.error });
    else if (p.needs_approval) note = el("span", { class: "note warn", text: T.plugins_needs_approval + " " + perms });
    else if (!p.enabled) note = el("span", { class: "note", text: T.off });
    else if (perms) note = el("span", { class: "note", text: T.plugins_access.replace(/:\s*$/, "") + ": " + perms });
    const toggle = el("input", { type: "checkbox", checked: p.enabled, title: p.name, "aria-label": p.title || p.name });
    toggle.addEventListener("change", async () => {
      try {
        await api("POST", pluginPath(p.name) + "/enabled", { enabled: toggle.checked });
      } catch (e) {
        toggle.checked = !toggle.checked;
        failed(e);
        return;
      }
      setTimeout(() => loadPlugins().then(drawPluginIndex), 400);
      setTimeout(() => loadPlugins().then(drawPluginIndex), 600);
    });
    return el("div", { class: "pl" }, toggle,
      p.enabled && p.has_window && p.icon ? pluginIcon(p.icon) : el("span"),
      el("span", {}, el("span", { text: p.title || p.name }), note),
      el("button", { text: T.open, disabled: !p.has_window, onclick: () => { $("plugins-dlg").close(); openPlugin(p.name); } }),
      el("button", { class: "icon", title: T.plugins_configure, "aria-label": T.plugins_configure, disabled: !p.configurable,
        onclick: () => {
          $("plugins-dlg").close();
          api("POST", pluginPath(p.name) + "/event", { kind: "configure", plugin: p.name }).catch(failed);
          openPlugin(p.name);
        } }, icon("gear")));
  }));
}

function drawPluginPicker() {
  const windows = plugins.list.filter((p) => p.has_window);
  const pick = $("plugin-pick");
  pick.hidden = windows.length < 2;
  pick.replaceChildren(...windows.map((p) => el("option", { value: p.name, text: p.title || p.name })));
  if (plugins.open) pick.value = plugins.open;
}

function pluginEvent(body) {
  const name = plugins.open;
  if (!name) return;
  api("POST", pluginPath(name) + "/event", Object.assign({ plugin: name }, body)).catch(failed);
  setTimeout(drawPlugin, 150);
  setTimeout(drawPlugin, 600);
}

function openPlugin(name) {
  plugins.open = name;
  plugins.formId = null;
  $("plugin-input").value = "";
  $("plugin-form").replaceChildren();
  drawPluginPicker();
  showDialog($("plugin-dlg"));
  pluginEvent({ kind: "opened" });
  drawPlugin();
  clearInterval(plugins.timer);
  plugins.timer = setInterval(drawPlugin, 2000);
}

async function drawPlugin() {
  const name = plugins.open;
  if (!name) return;
  let w;
  try { w = await api("GET", pluginPath(name)); } catch (e) { return; }
  if (plugins.open !== name || !w) return;
  $("plugin-title").textContent = w.form_id ? w.form_title : w.title || w.name;
  $("plugin-status").textContent = w.status || "";
  const formUp = !!w.form_id;
  $("plugin-body").hidden = formUp;
  $("plugin-form").hidden = !formUp;
  if (formUp) {
    if (plugins.formId !== w.form_id) drawForm(w);
    return;
  }
  plugins.formId = null;
  // Redrawn every two seconds: an entry or button that had the focus keeps it.
  const entry = (item, kind) => {
    const pick = el("button", { class: "entry", "aria-current": item.selected ? "true" : null,
      onclick: () => pluginEvent({ kind, id: item.id }) },
    el("span", { text: item.title }), item.subtitle ? el("span", { class: "sub", text: item.subtitle }) : null);
    pick.dataset.key = kind + ":" + item.id;
    return el("li", { class: item.selected ? "sel" : "" }, pick);
  };
  keepFocus($("plugin-body"), () => {
    $("plugin-groups").replaceChildren(...(w.groups || []).map((g) => entry(g, "group")));
    $("plugin-rows").replaceChildren(...(w.rows || []).map((r) => entry(r, "row")));
    $("plugin-buttons").replaceChildren(...(w.buttons || []).map(([id, label]) => {
      const b = el("button", { text: label, onclick: () => pluginEvent({ kind: "button", id, input: $("plugin-input").value }) });
      b.dataset.key = "button:" + id;
      return b;
    }));
  }, (node) => node.dataset.key ? "[data-key=\"" + CSS.escape(node.dataset.key) + "\"]" : null);
  $("plugin-input").hidden = !w.placeholder;
  $("plugin-input").placeholder = w.placeholder || "";
  $("plugin-input").setAttribute("aria-label", w.placeholder || w.title || w.name || "");
}

function drawForm(w) {
  plugins.formId = w.form_id;
  const form = $("plugin-form");
  const inputs = [];
  const fields = (w.fields || []).map((f) => {
    let control;
    if (f.kind === "check") control = el("input", { type: "checkbox", checked: f.value !== "" });
    else if (f.kind === "choice") {
      control = el("select", {}, (f.options || []).map((o) => el("option", { value: o, text: o })));
      control.value = f.value;
    } else {
      control = el("input", { type: f.kind === "number" ? "number" : "text" });
      control.value = f.value;
    }
    inputs.push([f, control]);
    return el("label", { class: "field" }, el("span", { text: f.label }), control,
      f.hint ? el("span", { class: "hint muted", text: f.hint }) : null);
  });
  const formId = w.form_id;
  form.replaceChildren(...fields, el("div", { class: "buttons" },
    el("button", { text: T.cancel, onclick: () => pluginEvent({ kind: "formcancel", id: formId }) }),
    el("button", { class: "primary", text: T.save, onclick: () => pluginEvent({ kind: "form", id: formId,
      values: inputs.map(([f, c]) => [f.id, f.kind === "check" ? (c.checked ? "1" : "") : c.value]) }) })));
}

function setupPlugins() {
  $("plugins-close").addEventListener("click", () => $("plugins-dlg").close());
  $("plugin-close").addEventListener("click", () => $("plugin-dlg").close());
  $("plugin-dlg").addEventListener("close", () => { clearInterval(plugins.timer); plugins.timer = null; plugins.open = null; });
  $("plugin-pick").addEventListener("change", () => openPlugin($("plugin-pick").value));
}

// ---- start-up -------------------------------------------------------------

function start() {
  for (const slot of document.querySelectorAll(".ic[data-icon]")) slot.replaceWith(icon(slot.dataset.icon));
  const wanted = query.get("theme");
  applyTheme(["auto", "light", "dark"].includes(wanted) ? wanted : (() => {
    const stored = store.get("theme", "auto");
    return ["auto", "light", "dark"].includes(stored) ? stored : "auto";
  })());
  // This page came with the browser's sign-in, so that is good again; a page
  // refused elsewhere signs out here too.
  try { localStorage.removeItem(SIGN_IN_REFUSED); } catch (e) { /* not kept */ }
  window.addEventListener("storage", (ev) => { if (ev.key === SIGN_IN_REFUSED && ev.newValue !== null) signOut(); });
  startUpdates();
  setupColumns();
  loadConfirmSwitches();
  loadPlugins();
  setupPaging();
  setupSorting();
  setupSparks();
  setupToolbar();
  setupAdd();
  setupFolders();
  setupDetails();
  setupPlugins();
  setupRows();
  setupDialogs();
  $("signin-go").addEventListener("click", () => location.reload());
  $("dim").addEventListener("click", closeDrawer);
  $("drawer-close").addEventListener("click", closeDrawer);
  $("drawer-save").addEventListener("click", saveSettings);
  $("drawer-tools").addEventListener("click", (ev) => { if (ev.target.closest("button")) closeDrawer(); });
  // Escape closes the drawer, unless a dialog opened from it is what it closes.
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && $("drawer").classList.contains("open") && !document.querySelector("dialog[open]")) closeDrawer();
  });
  headerItems = [...$("top").children];
  // A torrent card has no column headings: its peer count says what it is.
  document.documentElement.style.setProperty("--peers-label", JSON.stringify(T.peers + " "));
  fitHeader();
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { fitHeader(); checkCaptions(); }, 60);
  });
  if (location.hash === "#preferences") openDrawer();
}

start();
