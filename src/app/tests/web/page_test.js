// Drives the web remote's page in headless Chromium as a person would: log in,
// add a torrent by file and one by magnet link, watch them download through the
// event stream, pause, resume and remove, open the details (on a phone too),
// change a setting in the drawer, browse folders in the add dialog, and see the
// page ask to sign in again once the password was changed meanwhile. Saves a
// screenshot of each view and has axe-core check the views for accessibility.
// A step whose route the server does not have yet (the router's bare 404) is
// reported as skipped; anything else that goes wrong fails the run.
//
// Environment: FW_URL, FW_USER, FW_PASS, FW_TORRENT (a .torrent file),
// FW_TORRENT_NAME, FW_MAGNET, FW_MAGNET_NAME, FW_BROWSE (the configured save
// folder, with the subfolder FW_SUBFOLDER), FW_SHOTS (where screenshots go),
// FW_CHROMIUM, FW_GUI (the program, run with this environment's profile to
// change the web password).
"use strict";

const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");
const { chromium } = require("playwright-core");

const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const env = (name) => {
  const value = process.env[name];
  if (value === undefined) throw new Error("missing " + name);
  return value;
};
const base = env("FW_URL").replace(/\/$/, "");
const user = env("FW_USER");
const pass = env("FW_PASS");
const shots = env("FW_SHOTS");
const auth = "Basic " + Buffer.from(user + ":" + pass).toString("base64");

let shotNumber = 0;
const skipped = [];
const problems = [];

function log(...args) { console.log("[page]", ...args); }

// Whether the server has a route for this method and path: the router answers a
// path it does not know with 404 and an empty body, a route never does.
async function hasRoute(method, route) {
  const reply = await fetch(base + route, { method, headers: { Authorization: auth } });
  const body = await reply.text();
  return !(reply.status === 404 && body === "");
}

async function needs(step, routes) {
  for (const [method, route] of routes) {
    if (!(await hasRoute(method, route))) {
      skipped.push(step + " (" + method + " " + route + " is not served yet)");
      log("skipped:", step, "-", method, route, "is not served yet");
      return false;
    }
  }
  return true;
}

// The web password of the running client's profile, set as its command line does.
function setPassword(password) {
  const done = spawnSync(env("FW_GUI"), ["--set-web-password"], { input: password, env: process.env, encoding: "utf8", timeout: 60000 });
  check(done.status === 0, "--set-web-password ended with " + done.status + ": " + done.stdout + done.stderr);
}

// axe-core over the page as it is now: no critical or serious violation.
async function checkAxe(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => (await axe.run(document, { resultTypes: ["violations"] })).violations
    .filter((v) => v.impact === "critical" || v.impact === "serious")
    .map((v) => v.id + " (" + v.impact + "): " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")));
  check(found.length === 0, where + ": axe finds " + found.join("; "));
}

async function shot(page, name) {
  shotNumber++;
  const file = path.join(shots, String(shotNumber).padStart(2, "0") + "-" + name + ".png");
  // Headless Chromium refuses a capture ("Unable to capture screenshot") while
  // its compositor has drawn no frame yet, as after a cold start on a loaded
  // machine; two animation frames mean one has been drawn.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.screenshot({ path: file });
  log("screenshot", file);
}

function check(condition, what) {
  if (!condition) {
    problems.push(what);
    log("PROBLEM:", what);
  }
}

async function rowOf(page, name) {
  const rows = page.locator("#rows tr");
  const count = await rows.count();
  for (let i = 0; i < count; i++) {
    if ((await rows.nth(i).locator("td").first().textContent()) === name) return rows.nth(i);
  }
  return null;
}

async function waitForRow(page, name, timeout) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const row = await rowOf(page, name);
    if (row) return row;
    await page.waitForTimeout(250);
  }
  return null;
}

// The progress texts a row showed, and whether it reached 100% and seeding in time.
async function watchProgress(page, name, timeout) {
  const seen = new Set();
  let done = false;
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const row = await rowOf(page, name);
    if (row) {
      const text = await row.locator(".bar span").first().textContent();
      seen.add(text);
      // A check that has read every piece shows 100% too; done is 100% while seeding.
      const state = await row.locator("td").nth(3).textContent();
      done = text === "100.0%" && state.startsWith(await page.evaluate(() => T.state_uploading));
      if (done) break;
    }
    await page.waitForTimeout(200);
  }
  return { seen: [...seen], done };
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const browser = await chromium.launch({
    executablePath: env("FW_CHROMIUM"),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    // Without the password the page is refused.
    const anonymous = await fetch(base + "/");
    check(anonymous.status === 401, "the page answered " + anonymous.status + " without credentials");

    const context = await browser.newContext({
      httpCredentials: { username: user, password: pass },
      viewport: { width: 1280, height: 800 },
      colorScheme: "light",
    });
    const page = await context.newPage();
    const pageErrors = [];
    const outside = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("request", (r) => { if (!r.url().startsWith(base)) outside.push(r.url()); });
    page.on("dialog", (d) => dialogs.next(d));

    // ---- log in: the page loads and the event stream connects.
    await page.goto(base + "/");
    await page.waitForSelector("#conn.up", { timeout: 20000 });
    check((await page.locator("#version").textContent()).startsWith("v"), "the version has no leading v");
    await shot(page, "main");

    const torrentName = env("FW_TORRENT_NAME");
    const magnetName = env("FW_MAGNET_NAME");

    // ---- add by file upload.
    if (await needs("add by file", [["POST", "/api/torrents/inspect"], ["POST", "/api/torrents"]])) {
      await page.click("#b-add");
      await page.setInputFiles("#add-files", env("FW_TORRENT"));
      await page.waitForSelector("#add-panes:not([hidden]) .trow.file", { timeout: 10000 });
      const head = await page.locator("#add-head").textContent();
      check(head.startsWith(torrentName + " - "), "the add dialog heads the torrent as " + JSON.stringify(head));
      check((await page.locator("#add-tree b, #add-tree img").count()) === 0, "a file name became markup in the add dialog");
      await shot(page, "add-file");
      await page.click("#add-ok");
      const row = await waitForRow(page, torrentName, 20000);
      check(row !== null, "the uploaded torrent did not appear in the list");
      check((await page.locator("#rows b, #rows img").count()) === 0, "a torrent name became markup in the list");
      if (row) {
        const { seen, done } = await watchProgress(page, torrentName, 60000);
        log("progress seen:", seen.join(" "));
        check(done, "the upload never reached 100% and seeding");
        check(seen.some((t) => t !== "0.0%" && t !== "100.0%"), "the progress never showed a value between 0 and 100");
        await shot(page, "downloaded");
      }
    }

    // ---- add by magnet link.
    if (await needs("add by magnet", [["POST", "/api/torrents"]])) {
      // Add starts afresh (the magnet button would keep the file chosen before).
      await page.click("#b-add");
      await page.fill("#add-magnet", env("FW_MAGNET"));
      await shot(page, "add-magnet");
      await page.click("#add-ok");
      const row = await waitForRow(page, magnetName, 30000);
      check(row !== null, "the magnet's torrent did not appear under its name");
      if (row) {
        const { done } = await watchProgress(page, magnetName, 60000);
        check(done, "the magnet's torrent never completed");
      }
      await shot(page, "two-torrents");
    }

    // ---- pause and resume from the row, remove from the row.
    const target = (await rowOf(page, magnetName)) ? magnetName : torrentName;
    if ((await rowOf(page, target)) && await needs("pause and resume", [
      ["POST", "/api/torrents/0000000000000000000000000000000000000000/pause"],
      ["POST", "/api/torrents/0000000000000000000000000000000000000000/resume"]])) {
      const row = await rowOf(page, target);
      await row.locator("button[title=\"" + await page.evaluate(() => T.pause) + "\"]").click();
      await page.waitForFunction((name) => [...document.querySelectorAll("#rows tr")].some((tr) =>
        tr.cells[0].textContent === name && tr.cells[3].textContent.startsWith(T.state_uploading_paused)), target, { timeout: 15000 });
      await shot(page, "paused");
      const paused = await rowOf(page, target);
      await paused.locator("button[title=\"" + await page.evaluate(() => T.resume) + "\"]").click();
      await page.waitForFunction((name) => [...document.querySelectorAll("#rows tr")].some((tr) =>
        tr.cells[0].textContent === name && tr.cells[3].textContent.startsWith(T.state_uploading)
        && !tr.cells[3].textContent.startsWith(T.state_uploading_paused)), target, { timeout: 15000 });
    }

    // ---- details: files, trackers (the peers are the list's Peers column).
    const detailed = (await rowOf(page, torrentName)) ? torrentName : target;
    if ((await rowOf(page, detailed)) && await needs("details", [
      ["GET", "/api/torrents/0000000000000000000000000000000000000000/files"],
      ["GET", "/api/torrents/0000000000000000000000000000000000000000/trackers"],
      ["GET", "/api/torrents/0000000000000000000000000000000000000000/tags"]])) {
      const row = await rowOf(page, detailed);
      log("peers column:", await row.locator("td").nth(6).textContent());
      await row.locator("button[title=\"" + await page.evaluate(() => T.details) + "\"]").click();
      await page.waitForSelector("#details-tree .trow.file", { timeout: 10000 });
      check((await page.locator("#details-dlg .trow b, #details-dlg .trow img").count()) === 0,
        "a file name became markup in the details");
      await shot(page, "details-files");
      await page.click("#details-dlg .tab[data-tab=trackers]");
      await page.waitForSelector("#tracker-list .tk", { timeout: 10000 });
      await shot(page, "details-trackers");
      await page.click("#details-dlg .tab[data-tab=limits]");
      await shot(page, "details-limits");
      await page.click("#details-close");
    }

    // ---- on a phone, the Files tab: a streamable file's name and links are
    // whole, and its priority can be changed.
    if ((await rowOf(page, torrentName)) && await needs("phone files", [
      ["POST", "/api/torrents/0000000000000000000000000000000000000000/files"]])) {
      await page.setViewportSize({ width: 390, height: 844 });
      await page.waitForTimeout(300);
      const row = await rowOf(page, torrentName);
      await row.locator("button[title=\"" + await page.evaluate(() => T.details) + "\"]").click();
      await page.waitForSelector("#details-tree .trow.file");
      const file = page.locator("#details-tree .trow.file").first();
      const fit = await file.evaluate((tr) => {
        const box = document.getElementById("details-dlg").getBoundingClientRect();
        const inside = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.left >= box.left && r.right <= box.right; };
        const name = tr.querySelector(".name");
        const copy = [...tr.querySelectorAll("button")].find((b) => b.textContent === T.copy_stream_url);
        const pick = tr.querySelector("select");
        return { name: name.getBoundingClientRect().width > 100 && name.scrollWidth <= name.clientWidth + 1,
          copy: !!copy && inside(copy) && copy.scrollWidth <= copy.clientWidth, pick: !!pick && inside(pick),
          seen: [name.textContent, Math.round(name.getBoundingClientRect().width), name.scrollWidth, name.clientWidth,
            getComputedStyle(name).whiteSpace, Math.round(box.left), Math.round(box.right), innerWidth] };
      });
      check(fit.name && fit.copy && fit.pick, "on a phone the Files tab cuts a streamable file: " + JSON.stringify(fit));
      await shot(page, "phone-details-files");
      const pick = file.locator("select");
      // Chosen as a person would: a tap on the picker, then the entry.
      await pick.click();
      await pick.selectOption("2");
      const hash = await row.getAttribute("data-hash");
      let priority = null;
      for (let i = 0; i < 40 && priority !== 2; i++) {
        await page.waitForTimeout(250);
        const files = await (await fetch(base + "/api/torrents/" + hash + "/files", { headers: { Authorization: auth } })).json();
        priority = files[0].priority;
      }
      check(priority === 2, "the phone's priority picker left the file at priority " + priority);
      await page.click("#details-close");
      await page.setViewportSize({ width: 1280, height: 800 });
    }

    // ---- remove, with the confirmation.
    if ((await rowOf(page, target)) && await needs("remove", [
      ["DELETE", "/api/torrents/0000000000000000000000000000000000000000?delete_files=false"]])) {
      const row = await rowOf(page, target);
      await row.locator("button[title=\"" + await page.evaluate(() => T.remove) + "\"]").click();
      await page.waitForSelector("#ask-dlg[open]");
      check((await page.locator("#ask-subject").textContent()) === target, "the remove question names another torrent");
      await shot(page, "remove-confirm");
      await page.click("#ask-first");
      await page.waitForFunction((name) => ![...document.querySelectorAll("#rows tr")].some((tr) =>
        tr.cells[0].textContent === name), target, { timeout: 15000 });
      await shot(page, "removed");
    }

    // ---- the settings drawer: change a setting, save, and see it kept.
    if (await needs("settings", [["GET", "/api/settings"], ["POST", "/api/settings/apply"]])) {
      await page.click("#b-menu");
      await page.waitForSelector("#drawer-settings .setting", { timeout: 10000 });
      await shot(page, "settings");
      const box = page.locator("#drawer-settings .setting[data-name=\"active-downloads\"] input");
      const name = (await box.count()) ? "active-downloads" : null;
      if (name) {
        const before = await box.inputValue();
        const wanted = before === "7" ? "8" : "7";
        await box.fill(wanted);
        check((await page.locator("#drawer-note").textContent()).startsWith("1 "), "the drawer does not count the change");
        await shot(page, "settings-changed");
        await Promise.all([page.waitForEvent("load"), page.click("#drawer-save")]);
        await page.waitForSelector("#conn.up", { timeout: 20000 });
        const sections = await (await fetch(base + "/api/settings", { headers: { Authorization: auth } })).json();
        const row = sections.flatMap((s) => s.settings).find((s) => s.name === name);
        check(row && row.value === wanted, "the saved setting reads " + (row && row.value));
      } else {
        problems.push("the drawer has no active-downloads setting");
      }
      await page.keyboard.press("Escape");
    }

    // ---- browse folders in the add dialog: with no folder typed it opens at the
    // configured save folder (this profile's home has no Downloads).
    if (await needs("browse folders", [["GET", "/api/fs/list?path=%2F"]])) {
      await page.click("#b-add");
      await page.click("#add-browse");
      await page.waitForSelector("#folder-dlg[open]", { timeout: 10000 });
      const opened = await page.locator("#folder-path").textContent();
      check(opened === env("FW_BROWSE"), "Browse opened at " + opened + ", not at the save folder " + env("FW_BROWSE"));
      await page.click("#folder-cancel");
      await page.fill("#add-path", env("FW_BROWSE"));
      await page.click("#add-browse");
      await page.waitForSelector("#folder-dlg[open]", { timeout: 10000 });
      const sub = env("FW_SUBFOLDER");
      await page.locator("#folder-list button", { hasText: sub }).click();
      await page.waitForFunction((s) => document.getElementById("folder-path").textContent.endsWith(s), sub);
      await shot(page, "folders");
      await page.click("#folder-use");
      const chosen = await page.inputValue("#add-path");
      check(chosen.endsWith(sub), "the chosen folder is " + chosen);
      await shot(page, "add-with-folder");
      await page.click("#add-cancel");
    }

    // ---- the dark theme, for a look.
    await page.selectOption("#theme", "dark");
    // Text on the accent colour stays readable in both themes (WCAG AA: 4.5:1).
    for (const theme of ["dark", "light"]) {
      await page.selectOption("#theme", theme);
      const ratio = await page.evaluate(() => {
        const lum = (css) => {
          const [r, g, b] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
            const c = Number(v) / 255;
            return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const style = getComputedStyle(document.getElementById("b-add"));
        const [a, b] = [lum(style.color), lum(style.backgroundColor)].sort((x, y) => y - x);
        return (a + 0.05) / (b + 0.05);
      });
      check(ratio >= 4.5, "the Add button's text contrast in the " + theme + " theme is " + ratio.toFixed(2) + ":1");
    }
    await page.selectOption("#theme", "dark");
    await shot(page, "dark");
    await page.setViewportSize({ width: 760, height: 700 });
    await page.waitForTimeout(300);
    await shot(page, "narrow");
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    check(await page.evaluate(() => document.getElementById("b-add").closest("#top") !== null &&
      document.documentElement.scrollWidth <= innerWidth), "on a phone the Add button left the header or the page scrolls sideways");
    await shot(page, "phone");

    // ---- the web password changed from the command line while three pages
    // are open: each says to sign in again instead of reconnecting for ever,
    // shows no raw refusal and stops sending the old password, and together
    // they stay under the failed-login limit, so that the new password signs
    // in at once.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.selectOption("#theme", "light");
    const tabs = [page];
    for (let i = 0; i < 2; i++) {
      const tab = await context.newPage();
      tab.on("pageerror", (e) => pageErrors.push(String(e)));
      await tab.goto(base + "/");
      await tab.waitForSelector("#conn.up", { timeout: 20000 });
      tabs.push(tab);
    }
    const newPassword = "changed meanwhile";
    setPassword(newPassword);
    for (const [i, tab] of tabs.entries()) {
      const which = "page " + (i + 1) + " of " + tabs.length;
      await tab.waitForSelector("#signin:not([hidden])", { timeout: 20000 }).catch(() => {});
      check(await tab.isVisible("#signin"), which + ": a password changed meanwhile shows no sign-in message");
      check((await tab.locator("#signin").textContent()).includes(await tab.evaluate(() => T.signed_out)),
        which + ": the sign-in message reads " + JSON.stringify(await tab.locator("#signin").textContent()));
      check((await tab.getAttribute("#conn", "title")) !== await tab.evaluate(() => T.reconnecting),
        which + ": signed out, the page still says it reconnects");
    }
    let asked = 0;
    for (const tab of tabs) tab.on("request", () => asked++);
    await page.click("#b-turtle");
    await page.waitForTimeout(3000);
    for (const [i, tab] of tabs.entries()) {
      const toasts = await tab.locator(".toast").allTextContents();
      check(!toasts.some((t) => /401|429|Unauthorized|too many/i.test(t) || t.startsWith("Lost contact")),
        "signed out, page " + (i + 1) + " shows " + JSON.stringify(toasts));
    }
    check(asked === 0, "signed out, the pages still sent " + asked + " requests in 3 s");
    await shot(page, "signed-out");
    await checkAxe(page, "signed out");
    // The owner signs in with the new password at once, and a page opened with
    // it works.
    const renewed = "Basic " + Buffer.from(user + ":" + newPassword).toString("base64");
    const signIn = await fetch(base + "/api/session", { headers: { Authorization: renewed } });
    check(signIn.status === 200, "after the change with three pages open the new password is answered " + signIn.status +
      " " + JSON.stringify(await signIn.text()));
    const again = await browser.newContext({ httpCredentials: { username: user, password: newPassword },
      viewport: { width: 1280, height: 800 } });
    const fresh = await again.newPage();
    await fresh.goto(base + "/");
    await fresh.waitForSelector("#conn.up", { timeout: 20000 }).catch(() => {});
    check(await fresh.isVisible("#conn.up") && !(await fresh.isVisible("#signin")),
      "a page signed in with the new password does not connect: " + JSON.stringify(await fresh.locator("body").innerText()));
    await shot(fresh, "signed-in-again");
    await again.close();
    setPassword(pass);
    let back = 0;
    for (let i = 0; i < 80 && back !== 200; i++) {
      // The server restarts its web interface for the new password: a moment
      // without a listener is one more try.
      back = await fetch(base + "/api/session", { headers: { Authorization: auth } }).then((r) => r.status, () => 0);
      if (back !== 200) await new Promise((r) => setTimeout(r, 250));
    }
    check(back === 200, "the first password was not taken back: " + back);

    check(pageErrors.length === 0, "script errors: " + pageErrors.join("; "));
    check(outside.length === 0, "requests to other origins: " + outside.join(" "));
    await context.close();

    await pageRules(browser);
  } finally {
    await browser.close();
  }
}

// ---- the page's rules, against answers made up here ----------------------
//
// The real page from the real server, with every /api request answered by a
// small stand-in, for the cases a live client cannot be brought into on cue.

// No "/" in it: file paths split there.
const MARKUP = "<img src=x onerror=\"document.title='owned'\"><b>bold<b>";

function fakeRow(i, over) {
  return Object.assign({
    info_hash: String(i).repeat(40).slice(0, 40), name: "torrent " + i, state: "downloading", paused: false,
    progress: 0.5, size: 1000, remaining: 500, download_rate: 10, upload_rate: 0, peers: 1, peers_total: 2, seeds: 0,
    seeds_total: 1, ratio: 0, eta_seconds: 30, availability: 1, save_path: "/srv/data", label: null,
    queue_position: i, added_on: "2026-01-01T00:00:00Z", completed_on: null, error: null,
  }, over || {});
}

class FakeApi {
  constructor(rows) {
    this.rows = rows;
    this.sent = [];
    this.settings = [{ name: "General", settings: [
      { name: "confirm-remove", value: "true", kind: "bool", description: "ask before removing a torrent" },
      { name: "theme", value: "sepia", kind: "choice", options: ["light", "dark"], description: "theme" },
      { name: "active-downloads", value: "(unset)", kind: "int", min: -1, max: 99, description: "active downloads" },
      { name: "save-path", value: "/srv", kind: "dir", description: "save path" },
      { name: "proxy-port", value: "0", kind: "int", min: 1, max: 65535, description: "proxy port" },
    ] }];
    this.refuse = new Set();
    this.trackers = [{ kind: "tier", label: "Tier 0", status: "", seeders: null, leechers: null, fails: 0 },
      { kind: "tracker", label: "http://t.example/announce", status: "ok", seeders: 1, leechers: 2, fails: 0 }];
    this.tags = { all: ["a"], on: [], ratio_limit: 1.5, seed_time_limit: null };
    this.folderError = null;
    this.inspect = [{ name: MARKUP, total_size: 30, files: [
      { index: 0, path: "d/one.mkv", size: 10 }, { index: 2, path: "d/two.srt", size: 10 }, { index: 3, path: "three.txt", size: 10 }] }];
  }
  async attach(context) {
    await context.route((url) => url.pathname.startsWith("/api/"), (route) => this.answer(route));
  }
  json(route, value, status) {
    return route.fulfill({ status: status || 200, contentType: "application/json", body: JSON.stringify(value) });
  }
  answer(route) {
    const req = route.request();
    const url = new URL(req.url());
    const body = req.postData();
    this.sent.push({ method: req.method(), path: url.pathname, query: url.search, body: body ? JSON.parse(body) : undefined });
    if (this.lockedOut) return route.fulfill({ status: 429, headers: { "Retry-After": "3600" }, body: "too many failed attempts" });
    const p = url.pathname;
    const session = { version: "9.9", listen_port: 1, dht_nodes: null, download_rate: 0, upload_rate: 0,
      torrents: this.rows.length, clients: 0, alt_speed: false, speed_in_title: false };
    if (p === "/api/events") return route.fulfill({ status: 503, body: "" });
    if (p === "/api/session") return this.json(route, session);
    if (p === "/api/torrents" && req.method() === "GET") return this.json(route, this.rows);
    if (p === "/api/errors") return this.json(route, { errors: [] });
    if (p === "/api/settings" && req.method() === "GET") return this.json(route, this.settings);
    if (p === "/api/settings" && req.method() === "POST") {
      const { name } = JSON.parse(body);
      if (this.refuse.has(name)) return route.fulfill({ status: 400, contentType: "text/plain", body: "no, not " + name });
      return this.json(route, { name, value: "x" });
    }
    if (p === "/api/plugins") return this.json(route, [{ name: "p", title: MARKUP, configurable: false, icon: "M1 1h4v4H1z",
      enabled: true, has_window: false, error: null, needs_approval: false, permissions: ["read"] },
      // One waiting for approval: its note is the warning, read by axe in both themes.
      { name: "q", title: "waits", configurable: false, icon: null, enabled: false, has_window: false, error: null,
        needs_approval: true, permissions: ["read", "network"] }]);
    if (p === "/api/plugins/file-menu") return this.json(route, []);
    if (p === "/api/torrents/inspect") return this.json(route, this.inspect);
    if (p === "/api/torrents" && req.method() === "POST") return this.json(route, this.addReply || { count: 1, status: "accepted" }, 202);
    if (/\/tags$/.test(p) && req.method() === "GET") return this.json(route, this.tags);
    if (/\/files$/.test(p) && req.method() === "GET") return this.json(route, [{ index: 0, name: MARKUP + ".mkv", length: 5, progress: 1, priority: 1 }]);
    if (/\/trackers$/.test(p) && req.method() === "GET") return this.json(route, this.trackers);
    if (/\/rename$/.test(p) && req.method() === "GET") return this.json(route, { folder: true });
    if (/\/rename$/.test(p) && req.method() === "POST") {
      const { folder } = JSON.parse(body);
      return this.json(route, { folder_error: folder ? this.folderError : null });
    }
    if (p === "/api/fs/free") return this.json(route, { free: 1024 });
    if (p === "/api/fs/roots") return this.json(route, { downloads: "/srv" });
    if (p === "/api/fs/list") return this.json(route, { path: "/srv", parent: "/", entries: [{ name: "data", path: "/srv/data" }] });
    if (req.method() === "GET") return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 204, body: "" });
  }
  posted(method, pathEnd) { return this.sent.filter((r) => r.method === method && r.path.endsWith(pathEnd)); }
}

async function fakePage(browser, rows, address, setup, look) {
  const context = await browser.newContext(Object.assign({ httpCredentials: { username: user, password: pass },
    viewport: { width: 1280, height: 800 } }, look || {}));
  const fake = new FakeApi(rows);
  if (setup) setup(fake);
  await fake.attach(context);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("dialog", (d) => (page.answer ? page.answer(d) : d.dismiss()).catch(() => {}));
  await page.goto(base + (address || "/?refresh=0"));
  await page.waitForFunction(() => document.getElementById("conn").classList.contains("up"), null, { timeout: 10000 });
  return { context, page, fake, errors };
}

// What a person sees at a desk and on a phone, in both themes.
async function layouts(browser) {
  const longCaption = "keep the pieces of a torrent in the order they are downloaded, so that files can be watched " +
    "while they download, by sector alignment rather than by rarity";
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    for (const theme of ["light", "dark"]) {
      const where = width + "x" + height + " " + theme;
      const rows = [fakeRow(1, { name: "Debian 12 netinst amd64 with a rather long name to see it cut", download_rate: 2100000,
        upload_rate: 300000, peers: 12, peers_total: 40 }), fakeRow(2, { paused: true, state: "downloading_paused" }),
        fakeRow(3, { state: "uploading", progress: 1, eta_seconds: null }),
        fakeRow(4, { name: "a magnet still resolving", state: "downloading_metadata", size: 0, progress: 0,
          download_rate: 1023.99 * 1024, upload_rate: 1002.83 * 1048576, eta_seconds: null })];
      const { context, page, errors } = await fakePage(browser, rows, "/?refresh=0&theme=" + theme, (f) => {
        f.settings[0].settings.push(
          { name: "sequential", value: "false", kind: "bool", description: longCaption },
          { name: "tray-icon", value: "true", kind: "bool", description: "show an icon in the notification area" },
          { name: "renderer", value: "cpu", kind: "choice", options: ["cpu", "gpu"], description: "renderer" },
          { name: "share-ratio-limit", value: "200", kind: "int", min: 0, max: 1000000,
            unit: "hundredths (200 = ratio 2.00), 0 = no limit", description: "stop seeding at this ratio" });
        f.trackers = [{ kind: "tier", label: "Tier 0", status: "", seeders: null, leechers: null, fails: 0 },
          { kind: "tracker", label: "udp://tracker.opentrackr.example.org:1337/announce", status: "Working", seeders: 120,
            leechers: 33, fails: 0 }];
      }, { viewport: { width, height }, colorScheme: theme });
      await page.waitForTimeout(200);
      const add = await page.evaluate(() => {
        const b = document.getElementById("b-add").getBoundingClientRect();
        return { inHeader: document.getElementById("b-add").closest("#top") !== null,
          shown: b.width > 0 && b.left >= 0 && b.right <= innerWidth && b.top >= 0 && b.bottom <= innerHeight };
      });
      check(add.inHeader && add.shown, where + ": the Add button is not shown in the header");
      for (const id of ["b-magnet", "b-file", "b-menu"]) {
        check(await page.evaluate((i) => document.getElementById(i).closest("#top") !== null, id), where + ": " + id + " left the header");
      }
      check(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), where + ": the page scrolls sideways");
      check(await page.evaluate(() => document.getElementById("tablebox").scrollWidth <= document.getElementById("tablebox").clientWidth),
        where + ": the torrent list scrolls sideways");
      const acts = await page.evaluate(() => [...document.querySelectorAll("#rows tr")[0].querySelectorAll(".acts button")].map((b) => {
        const r = b.getBoundingClientRect();
        return r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      }));
      check(acts.length === 5 && acts.every(Boolean), where + ": the first row's actions are not all in view: " + JSON.stringify(acts));
      const cells = await page.evaluate(() => [...document.querySelectorAll("#rows tr")[0].cells].slice(0, 7).map((td) => {
        const r = td.getBoundingClientRect();
        return r.width > 0 && r.right <= innerWidth;
      }));
      check(cells.every(Boolean), where + ": a card leaves out name, size, progress, state, rates or peers: " + JSON.stringify(cells));
      if (width === 1280) {
        check(await page.evaluate(() => document.getElementById("g-spark").closest("#top") !== null), where + ": the total speeds left the header");
      }
      // Counts read as English counts; a size not known yet is "-"; rates of
      // four digits are whole.
      check((await page.locator("#count").textContent()) === await page.evaluate(() => T.num_torrents.split("{0}").join("4")),
        where + ": the count reads " + await page.locator("#count").textContent());
      const resolving = page.locator("#rows tr").nth(0);
      check((await resolving.locator("td").nth(1).textContent()) === "-", where + ": a torrent without its metadata has the size " +
        await resolving.locator("td").nth(1).textContent());
      const whole = await resolving.evaluate((tr) => [1, 3, 4, 5].map((i) => {
        const td = tr.cells[i];
        const inner = td.querySelector(".state") || td;
        return inner.scrollWidth <= inner.clientWidth && inner.scrollHeight <= inner.clientHeight + 1 ? "" : td.textContent;
      }).filter(Boolean));
      check(whole.length === 0, where + ": cut in the list: " + JSON.stringify(whole));
      await shot(page, "layout-" + width + "-" + theme);
      await checkAxe(page, where);
      // A selection's count says what it counts and keeps the header on one line.
      await page.locator("#rows tr").nth(1).locator("td").first().click();
      await page.locator("#rows tr").nth(2).locator("td").first().click({ modifiers: ["Control"] });
      const selection = await page.evaluate(() => ({ text: document.getElementById("selcount").textContent, wraps: headerWraps(),
        inHeader: document.getElementById("selcount").closest("#top") !== null }));
      check(selection.text === "2 selected" && !selection.wraps && (width < 1000 || selection.inHeader),
        where + ": with two selected the header shows " + JSON.stringify(selection));
      await shot(page, "layout-" + width + "-" + theme + "-selected");

      // The pager on one line.
      page.answer = (d) => d.accept("2");
      await page.selectOption("#pagesize", "custom");
      page.answer = null;
      const pager = await page.evaluate(() => {
        const bar = document.getElementById("pagebar").getBoundingClientRect();
        const prev = document.getElementById("pg-prev").getBoundingClientRect();
        const text = document.getElementById("pg-text");
        return { one: bar.height < prev.height * 2, fits: bar.right <= innerWidth, whole: text.scrollWidth <= text.clientWidth,
          shown: !document.getElementById("pager").hidden };
      });
      check(pager.shown && pager.one && pager.fits && pager.whole, where + ": the pager does not fit one line: " + JSON.stringify(pager));
      const parts = await page.evaluate(() => {
        const a = document.getElementById("pg-page").getBoundingClientRect();
        const b = document.getElementById("pg-rows").getBoundingClientRect();
        return { page: document.getElementById("pg-page").textContent, rows: document.getElementById("pg-rows").textContent,
          apart: b.left - a.right >= 6, shown: b.right <= document.getElementById("pg-next").getBoundingClientRect().left };
      });
      check(parts.page === "1 / 2" && parts.rows === "1-2 / 4" && parts.apart && parts.shown,
        where + ": the pager reads " + JSON.stringify(parts));

      // The drawer: long captions wrap, desktop settings say so.
      await page.click("#b-menu");
      await page.waitForSelector("#drawer-settings .setting");
      await page.waitForTimeout(300);
      const caption = page.locator(".setting[data-name=sequential] .caption");
      check(await caption.evaluate((c) => c.scrollWidth <= c.clientWidth && c.getClientRects()[0].height > 24),
        where + ": a long caption is cut rather than wrapped");
      const hint = await page.evaluate(() => T.applies_to_desktop_window);
      check(typeof hint === "string" && hint !== "" && hint !== "applies_to_desktop_window", where + ": the desktop hint is not translated");
      const scopes = await page.evaluate(() => ["tray-icon", "renderer"].map((n) => {
        const s = document.querySelector(".setting[data-name=" + n + "] .scope");
        return s ? s.textContent : null;
      }));
      check(scopes.every((t) => t === hint), where + ": a desktop-window setting has no hint: " + JSON.stringify(scopes));
      check(await page.locator(".setting[data-name=save-path] .scope").count() === 0, where + ": a setting of the engine says it is the desktop's");
      check(await page.evaluate(() => document.getElementById("drawer").scrollWidth <= document.getElementById("drawer").clientWidth),
        where + ": the drawer scrolls sideways");
      const unit = await page.locator(".setting[data-name=share-ratio-limit] .unit").evaluate((u) => {
        const r = u.getBoundingClientRect();
        const d = document.getElementById("drawer-settings").getBoundingClientRect();
        return { text: u.textContent, inside: r.left >= d.left && r.right <= d.right, whole: u.scrollWidth <= u.clientWidth };
      });
      check(unit.inside && unit.whole, where + ": a long unit is cut: " + JSON.stringify(unit));
      await page.locator(".setting[data-name=share-ratio-limit] input").fill("300");
      // The count, a space and the catalogue's text.
      const note = (n) => page.evaluate((c) => c + " " + T.changes_to_save, n);
      check((await page.locator("#drawer-note").textContent()) === await note(1), where + ": one change reads " +
        JSON.stringify(await page.locator("#drawer-note").textContent()));
      await page.locator(".setting[data-name=save-path] input").fill("/srv/else");
      check((await page.locator("#drawer-note").textContent()) === await note(2), where + ": two changes read " +
        JSON.stringify(await page.locator("#drawer-note").textContent()));
      await shot(page, "layout-" + width + "-" + theme + "-drawer");
      await checkAxe(page, where + " drawer");
      await page.keyboard.press("Escape");

      // The tracker's address stays readable.
      await page.waitForTimeout(250);
      await page.locator("#rows tr").nth(1).locator(".acts button").nth(3).click();
      await page.waitForSelector("#details-tree .trow.file");
      await checkAxe(page, where + " details files");
      await page.click(".tab[data-tab=trackers]");
      await page.waitForSelector("#tracker-list .tk.tracker");
      const label = page.locator("#tracker-list .tk.tracker .label");
      const address = await label.evaluate((l) => {
        const r = l.getBoundingClientRect();
        return { text: l.textContent, whole: l.scrollWidth <= l.clientWidth || l.title === l.textContent, wide: r.width > 120 };
      });
      check(address.text === "udp://tracker.opentrackr.example.org:1337/announce" && address.whole && address.wide,
        where + ": the tracker row does not show its address: " + JSON.stringify(address));
      await shot(page, "layout-" + width + "-" + theme + "-trackers");
      await checkAxe(page, where + " details trackers");
      await page.click(".tab[data-tab=tags]");
      await checkAxe(page, where + " details tags");
      await page.click(".tab[data-tab=limits]");
      await page.click("#reannounce");
      await page.waitForSelector(".toast.info");
      check((await page.locator(".toast.info").last().textContent()) === await page.evaluate(() => T.reannounce_sent),
        where + ": Force reannounce tells nothing");
      await shot(page, "layout-" + width + "-" + theme + "-limits");
      await checkAxe(page, where + " details limits");
      await page.click("#details-close");
      await page.click("#b-add");
      await page.setInputFiles("#add-files", { name: "x.torrent", mimeType: "application/x-bittorrent", buffer: Buffer.from("d4:infodee") });
      await page.waitForSelector("#add-tree .trow.file");
      check(await page.evaluate(() => { const d = document.getElementById("add-dlg"); return d.scrollWidth <= d.clientWidth; }),
        where + ": the add dialog scrolls sideways");
      // The head counts what will be downloaded.
      const head = page.locator("#add-head");
      const before = await head.textContent();
      await page.locator("#add-tree input[type=checkbox]").nth(0).uncheck();
      check(before.includes(" - 30 B, 3/3 files") && (await head.textContent()).includes(" - 20 B, 2/3 files"),
        where + ": the add dialog's head reads " + JSON.stringify([before, await head.textContent()]));
      await shot(page, "layout-" + width + "-" + theme + "-add");
      await checkAxe(page, where + " add");
      await page.click("#add-browse");
      await page.waitForSelector("#folder-dlg[open] #folder-list button");
      await shot(page, "layout-" + width + "-" + theme + "-folders");
      await checkAxe(page, where + " folders");
      await page.click("#folder-cancel");
      await page.click("#add-cancel");
      await page.locator("#rows tr").nth(1).locator(".acts button").nth(4).click();
      await page.waitForSelector("#ask-dlg[open]");
      await shot(page, "layout-" + width + "-" + theme + "-ask");
      await checkAxe(page, where + " remove question");
      await page.click("#ask-cancel");
      if (await page.isVisible("#b-plugins")) {
        await page.click("#b-plugins");
      } else {
        await page.click("#b-menu");
        await page.click("#b-plugins");
      }
      await page.waitForSelector("#plugins-dlg[open] .pl .note.warn");
      await shot(page, "layout-" + width + "-" + theme + "-plugins");
      await checkAxe(page, where + " plugins");
      await page.click("#plugins-close");
      check(errors.length === 0, where + ": script errors: " + errors.join("; "));
      await context.close();
    }
  }
}

async function pageRules(browser) {
  await layouts(browser);
  // A lock-out of the address (429) signs the page out as a refused sign-in
  // does: the sign-in message, and no request after it.
  {
    const { context, page, fake } = await fakePage(browser, [fakeRow(1)], "/?refresh=1");
    fake.lockedOut = true;
    await page.waitForSelector("#signin:not([hidden])", { timeout: 10000 }).catch(() => {});
    check(await page.isVisible("#signin"), "a lock-out does not sign the page out");
    const sent = fake.sent.length;
    await page.waitForTimeout(2500);
    check(fake.sent.length === sent, "locked out, the page still sent " + (fake.sent.length - sent) + " requests in 2.5 s");
    const toasts = await page.locator(".toast").allTextContents();
    check(!toasts.some((t) => t.includes("too many")), "locked out, the page shows " + JSON.stringify(toasts));
    await context.close();
  }
  // Outside texts stay text, in cells, tooltips, dialogs and the plugin index.
  {
    const { context, page, fake, errors } = await fakePage(browser, [fakeRow(1, { name: MARKUP, error: MARKUP })]);
    check(await page.title() !== "owned", "a torrent name ran as markup");
    const cell = page.locator("#rows tr td").first();
    check((await cell.textContent()) === MARKUP, "the name cell does not show the name as written");
    check((await cell.getAttribute("title")) === MARKUP + "\n/srv/data", "the name tooltip is not name and save path");
    check((await page.locator("#rows img, #rows b").count()) === 0, "markup in the table");
    check((await page.locator("#dht").textContent()) === "-", "DHT off is not shown as -");
    await page.click("#b-plugins");
    await page.waitForSelector("#plugins-dlg[open] .pl");
    check((await page.locator("#plugin-index img, #plugin-index b").count()) === 0, "a plugin title became markup");
    await shot(page, "rules-plugins");
    await page.click("#plugins-close");
    // refresh=0: one snapshot, then nothing more on its own.
    const polls = fake.sent.filter((r) => r.path === "/api/torrents").length;
    await page.waitForTimeout(2500);
    check(fake.sent.filter((r) => r.path === "/api/torrents").length === polls && polls === 1,
      "refresh=0 polled " + fake.sent.filter((r) => r.path === "/api/torrents").length + " times");
    check(errors.length === 0, "script errors: " + errors.join("; "));
    await context.close();
  }
  // The add dialog: neither or both inputs refused; one torrent travels as one
  // object; only_files names the files' own indexes.
  {
    const { context, page, fake } = await fakePage(browser, []);
    await page.click("#b-add");
    await page.click("#add-ok");
    check(await page.locator(".toast", { hasText: await page.evaluate(() => T.give_magnet_or_file) }).count() === 1,
      "an empty add was not refused");
    // A refusal leaves the dialog open with what was given.
    await page.fill("#add-magnet", "magnet:?xt=urn:btih:" + "a".repeat(40));
    await page.setInputFiles("#add-files", { name: "x.torrent", mimeType: "application/x-bittorrent", buffer: Buffer.from("d4:infodee") });
    await page.waitForSelector("#add-tree .trow.file");
    await page.click("#add-ok");
    check(await page.locator(".toast", { hasText: await page.evaluate(() => T.give_not_both) }).count() === 1, "magnets and files together were not refused");
    check(fake.posted("POST", "/api/torrents").length === 0, "a refused add was sent");
    const inspected = fake.posted("POST", "/inspect")[0];
    check(inspected && !Array.isArray(inspected.body) && typeof inspected.body.torrent_file === "string", "one file was not inspected as one object");
    check((await page.locator("#add-head").textContent()).startsWith(MARKUP + " - "), "the inspected name is not shown as written");
    await page.fill("#add-magnet", "");
    const boxes = page.locator("#add-tree input[type=checkbox]");
    // Rows are ordered root files first: three.txt, then d/one.mkv, d/two.srt.
    await boxes.nth(2).uncheck();
    await shot(page, "rules-add-unticked");
    await page.click("#add-ok");
    await page.waitForTimeout(300);
    const added = fake.posted("POST", "/api/torrents")[0];
    check(added && !Array.isArray(added.body) && JSON.stringify(added.body.only_files) === "[0,3]",
      "only_files was " + JSON.stringify(added && added.body.only_files));
    // The count of an add is the catalogue's text with the number in it.
    const counted = (key, n) => page.evaluate(([k, c]) => T[k].split("{0}").join(String(c)), [key, n]);
    check(await page.locator(".toast", { hasText: await counted("torrents_added", 1) }).count() === 1, "one add was not counted");
    // The file sent is not kept: the magnet button then adds a magnet alone.
    await page.click("#b-magnet");
    check((await page.evaluate(() => document.getElementById("add-files").files.length)) === 0, "the last .torrent stayed in the dialog");
    await page.fill("#add-magnet", "magnet:?xt=urn:btih:" + "b".repeat(40));
    await page.click("#add-ok");
    await page.waitForTimeout(300);
    const magnet = fake.posted("POST", "/api/torrents")[1];
    check(magnet && magnet.body.magnet && magnet.body.torrent_file === undefined, "the magnet add sent " + JSON.stringify(magnet && magnet.body));
    check(await page.locator(".toast", { hasText: await counted("magnets_queued", 1) }).count() === 1,
      "one magnet was not counted");
    // A torrent the client holds already is named as such, not counted as added.
    fake.addReply = { count: 2, status: "accepted", already_present: ["b".repeat(40)] };
    await page.evaluate(() => document.getElementById("toasts").replaceChildren());
    await page.click("#b-magnet");
    await page.fill("#add-magnet", "magnet:?xt=urn:btih:" + "b".repeat(40) + "\nmagnet:?xt=urn:btih:" + "c".repeat(40));
    await page.click("#add-ok");
    await page.waitForTimeout(300);
    const told = await page.locator(".toast").allTextContents();
    check(told.includes("b".repeat(40) + " already in the list") && told.includes(await counted("magnets_queued", 1)) &&
      !told.some((t) => t.startsWith("2 ")), "a duplicate add told " + JSON.stringify(told));
    fake.addReply = null;
    await page.click("#b-file");
    await page.setInputFiles("#add-files", { name: "x.torrent", mimeType: "application/x-bittorrent", buffer: Buffer.from("d4:infodee") });
    await page.waitForSelector("#add-tree .trow.file");
    for (let i = 0; i < 3; i++) await boxes.nth(i).uncheck();
    await page.click("#add-ok");
    check(await page.locator(".toast", { hasText: await page.evaluate(() => T.all_files_unticked) }).count() === 1, "all unticked was not refused");
    check(fake.posted("POST", "/api/torrents").length === 3, "an add with every file unticked was sent");
    await context.close();
  }
  // Files dropped on a page just opened: the add dialog opens with them and
  // says how much room the save folder has.
  {
    const { context, page } = await fakePage(browser, []);
    await page.evaluate(() => {
      const files = new DataTransfer();
      files.items.add(new File(["d4:infodee"], "dropped.torrent"));
      document.dispatchEvent(new DragEvent("dragenter", { dataTransfer: files, bubbles: true }));
      document.dispatchEvent(new DragEvent("drop", { dataTransfer: files, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector("#add-dlg[open] #add-tree .trow.file");
    await page.waitForFunction(() => document.getElementById("add-free").textContent !== "", null, { timeout: 5000 }).catch(() => {});
    check((await page.locator("#add-free").textContent()) === "Free on disk: 1.00 KB",
      "a drop leaves the free space as " + JSON.stringify(await page.locator("#add-free").textContent()));
    await context.close();
  }
  // With 500 torrents, three of them moving, an update each second runs no
  // task long enough to stall the page (50 ms, a long task by the browser's count).
  {
    const many = [];
    for (let i = 0; i < 500; i++) many.push(fakeRow(i, { info_hash: i.toString(16).padStart(40, "0"), name: "torrent " + i }));
    let polls = 0;
    const { context, page } = await fakePage(browser, [], "/?refresh=1", (f) => {
      Object.defineProperty(f, "rows", { get() {
        polls++;
        for (let i = 0; i < 3; i++) many[i].download_rate = 1000 * (polls + i);
        return many;
      } });
    });
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 100);
    await page.evaluate(() => {
      window.longTasks = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration)); })
        .observe({ type: "longtask" });
    });
    const before = polls;
    await page.waitForTimeout(5000);
    const long = await page.evaluate(() => window.longTasks);
    check(polls - before >= 3, "the page polled " + (polls - before) + " times in 5 s");
    check(long.length === 0, "tasks over 50 ms while 500 torrents updated: " + long.join(", ") + " ms");
    // The list is one Tab stop, however long: from its row, past the row's own
    // buttons, to the page size.
    await page.focus("#rows tr");
    let steps = 0;
    while (steps < 20 && !(await page.evaluate(() => document.activeElement.id === "pagesize"))) {
      await page.keyboard.press("Tab");
      steps++;
    }
    check(steps === 6, "Tab takes " + steps + " steps from a row past a list of 100 rows");
    // At a desk's width the count, the connection and a selection's count stay
    // in the header with hundreds of torrents.
    await page.locator("#rows tr").nth(0).locator("td").first().click();
    await page.locator("#rows tr").nth(3).locator("td").first().click({ modifiers: ["Shift"] });
    await page.waitForTimeout(1200);
    const readouts = await page.evaluate(() => ["count", "conn", "selcount"].map((id) =>
      document.getElementById(id).closest("#top") ? "" : id + " " + document.getElementById(id).textContent).filter(Boolean));
    check(readouts.length === 0, "with 500 torrents these left the header: " + readouts.join(", "));
    await shot(page, "rules-500-selected");
    await context.close();
  }
  // Browse with no start folder opens at the configured save folder, and a
  // folder that does not exist opens at the nearest one above it.
  {
    const { context, page, fake } = await fakePage(browser, [], "/?refresh=0", (f) => {
      f.settings[0].settings.find((s) => s.name === "save-path").value = "/srv/gone/away";
    });
    await context.route((url) => url.pathname === "/api/fs/list" || url.pathname === "/api/fs/roots", (route) => {
      const url = new URL(route.request().url());
      fake.sent.push({ method: "GET", path: url.pathname, query: url.search });
      if (url.pathname === "/api/fs/roots") return fake.json(route, { downloads: "/home/nobody/Downloads" });
      const path = url.searchParams.get("path");
      if (path !== "/srv") return route.fulfill({ status: 400, contentType: "text/plain", body: path + ": No such file or directory" });
      return fake.json(route, { path: "/srv", parent: "/", entries: [{ name: "data", path: "/srv/data" }] });
    });
    await page.click("#b-add");
    await page.click("#add-browse");
    await page.waitForSelector("#folder-dlg[open]", { timeout: 5000 });
    check((await page.locator("#folder-path").textContent()) === "/srv", "the folder browser opened at " + await page.locator("#folder-path").textContent());
    const asked = fake.sent.filter((r) => r.path === "/api/fs/list").map((r) => new URLSearchParams(r.query).get("path"));
    check(asked.join() === "/srv/gone/away,/srv/gone,/srv", "the folders tried were " + asked.join());
    check((await page.locator(".toast").count()) === 0, "a folder that could be opened still gave an error");
    await shot(page, "rules-browse-fallback");
    await context.close();
  }
  // A torrent waiting for its queue slot reads "Queued" with a Pause button, not
  // as paused by the user with a Play button that does nothing.
  {
    const rows = [fakeRow(1, { state: "downloading_queued", paused: false, download_rate: 0, eta_seconds: null }),
      fakeRow(2, { state: "downloading_paused", paused: true })];
    const { context, page } = await fakePage(browser, rows);
    const queued = page.locator("#rows tr").nth(0);
    check((await queued.locator(".state").textContent()) === await page.evaluate(() => T.state_queued),
      "a queued torrent reads " + await queued.locator(".state").textContent());
    check((await queued.locator("button[title]").first().getAttribute("title")) === await page.evaluate(() => T.pause),
      "a queued torrent's first action is not Pause");
    const paused = page.locator("#rows tr").nth(1);
    check((await paused.locator("button[title]").first().getAttribute("title")) === await page.evaluate(() => T.resume),
      "a paused torrent's first action is not Resume");
    await shot(page, "rules-queued");
    await context.close();
  }
  // Selection, toolbar and remove without the question.
  {
    const rows = [fakeRow(1, { paused: true, state: "downloading_paused" }), fakeRow(2), fakeRow(3)];
    const { context, page, fake } = await fakePage(browser, rows, "/?refresh=0", (f) => {
      f.settings[0].settings[0].value = "false";
    });
    await page.locator("#rows tr").nth(0).locator("td").first().click();
    await page.locator("#rows tr").nth(1).locator("td").first().click({ modifiers: ["Control"] });
    check(!(await page.isDisabled("#b-resume")) && !(await page.isDisabled("#b-pause")), "a mixed selection does not offer both resume and pause");
    await page.click("#b-resume");
    await page.click("#b-pause");
    await page.waitForTimeout(300);
    check(fake.posted("POST", "/resume").map((r) => r.path).join() === "/api/torrents/" + rows[0].info_hash + "/resume", "resume went to the wrong torrents");
    check(fake.posted("POST", "/pause").map((r) => r.path).join() === "/api/torrents/" + rows[1].info_hash + "/pause", "pause went to the wrong torrents");
    await page.locator("#rows tr").nth(0).locator("td").first().click();
    await page.locator("#rows tr").nth(2).locator("td").first().click({ modifiers: ["Shift"] });
    check((await page.locator("#selcount").textContent()) === "3 selected", "shift-click did not select the range");
    // At this width the queue buttons wait in the drawer.
    if (await page.evaluate(() => document.getElementById("b-top").closest("#drawer") !== null)) await page.click("#b-menu");
    await page.click("#b-top");
    await page.waitForTimeout(400);
    const tops = fake.posted("POST", "/queue").map((r) => r.path.slice(14, 15));
    check(tops.join("") === "321", "moving to the top went in the order " + tops.join(""));
    if (await page.evaluate(() => document.getElementById("b-down").closest("#drawer") !== null) &&
        !(await page.isVisible("#b-down"))) await page.click("#b-menu");
    await page.click("#b-down");
    await page.waitForTimeout(400);
    const downs = fake.posted("POST", "/queue").filter((r) => r.body && r.body.to === "down").map((r) => r.path.slice(14, 15));
    check(downs.join("") === "321", "moving down went in the order " + downs.join(""));
    await page.locator("#rows tr").nth(0).locator("button").last().click();
    await page.waitForTimeout(300);
    const removed = fake.sent.filter((r) => r.method === "DELETE");
    check(removed.length === 1 && removed[0].query === "?delete_files=false", "remove without the question sent " + JSON.stringify(removed));
    await context.close();
  }
  // The keyboard alone: a row selected and removed, a column sorted, while the
  // rows are redrawn under the focus by the updates; Preferences takes the
  // focus and gives it back; the details' tabs; Escape gives the focus back to
  // what opened the panel; Shift+click picks rows, not text.
  {
    const rows = [fakeRow(1, { name: "beta", size: 1000 }), fakeRow(2, { name: "alpha", size: 3000 }),
      fakeRow(3, { name: "gamma", size: 2000 })];
    let polls = 0;
    const { context, page, fake } = await fakePage(browser, [], "/?refresh=0.3", (f) => {
      Object.defineProperty(f, "rows", { get() {
        polls++;
        for (const r of rows) r.download_rate = 1000 + polls;
        return rows;
      } });
    });
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 3);
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      const tr = a && a.closest("#rows tr");
      return { id: a ? a.id : "", row: tr ? tr.cells[0].textContent : null, isRow: !!a && a.matches("#rows tr"),
        button: tr && a !== tr ? [...tr.querySelectorAll("button")].indexOf(a) : -1, role: a ? a.getAttribute("role") : null,
        sort: a && a.matches("th button") ? a.closest("th").dataset.col : null, inDrawer: !!a && a.closest("#drawer") !== null };
    });
    const pressUntil = async (key, wanted, most) => {
      for (let i = 0; i < most; i++) {
        if (wanted(await focused())) return true;
        await page.keyboard.press(key);
      }
      return wanted(await focused());
    };
    const shown = () => page.evaluate(() => [...document.querySelectorAll("#rows tr")].map((tr) => tr.cells[0].textContent).join());
    const selectedNames = () => page.evaluate(() => [...document.querySelectorAll("#rows tr[aria-selected=true]")].map((tr) => tr.cells[0].textContent).join());
    // From the top of the page into the list: one Tab stop for the rows.
    check(await pressUntil("Tab", (f) => f.isRow, 40), "Tab never reaches the torrent list");
    check((await focused()).row === "alpha", "the list's first stop is " + (await focused()).row);
    await page.keyboard.press("ArrowDown");
    check((await focused()).row === "beta" && (await selectedNames()) === "beta", "ArrowDown selected " + await selectedNames());
    await page.waitForTimeout(1000);
    check((await focused()).row === "beta", "the updates took the focus off the row: " + JSON.stringify(await focused()));
    await page.keyboard.press("Shift+ArrowDown");
    check((await selectedNames()) === "beta,gamma", "Shift+ArrowDown selected " + await selectedNames());
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Control+ArrowDown");
    check((await focused()).row === "gamma" && (await selectedNames()) === "beta", "Ctrl+ArrowDown changed the selection");
    await page.keyboard.press("Control+Space");
    check((await selectedNames()) === "beta,gamma", "Ctrl+Space did not add the row");
    await page.keyboard.press("Space");
    check((await selectedNames()) === "gamma", "Space did not select the row alone");
    await page.keyboard.press("ArrowUp");
    // Sort by size with the keyboard: the heading's button.
    check(await pressUntil("Shift+Tab", (f) => f.sort === "1", 12), "Shift+Tab never reaches the Size heading");
    await page.keyboard.press("Enter");
    check((await shown()) === "beta,gamma,alpha" && (await page.getAttribute("th[data-col=\"1\"]", "aria-sort")) === "ascending",
      "Enter on Size sorted the list as " + await shown());
    await page.keyboard.press("Space");
    check((await shown()) === "alpha,gamma,beta", "Space on Size did not reverse the order: " + await shown());
    // Back into the list, to the row it left, then to the toolbar's Remove.
    check(await pressUntil("Tab", (f) => f.isRow, 12) && (await focused()).row === "beta", "Tab back into the list reached " + JSON.stringify(await focused()));
    check(await pressUntil("Shift+Tab", (f) => f.id === "b-remove", 40), "Shift+Tab never reaches Remove");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#ask-dlg[open]");
    check((await focused()).id === "ask-cancel", "the remove question focuses " + (await focused()).id + ", not Cancel");
    await shot(page, "rules-keyboard-remove");
    check(await pressUntil("Tab", (f) => f.id === "ask-first", 6), "Tab never reaches Remove torrent");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    const removed = fake.sent.filter((r) => r.method === "DELETE").map((r) => r.path + r.query);
    check(removed.join() === "/api/torrents/" + rows[0].info_hash + "?delete_files=false", "the keyboard removed " + JSON.stringify(removed));
    check((await focused()).id === "b-remove", "after the question the focus is on " + JSON.stringify(await focused()));
    // Preferences takes the focus; Escape gives it back.
    check(await pressUntil("Tab", (f) => f.id === "b-menu", 30), "Tab never reaches Preferences");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#drawer.open");
    check((await focused()).inDrawer, "Preferences opened without the focus: " + JSON.stringify(await focused()));
    await page.keyboard.press("Tab");
    check((await focused()).inDrawer, "Tab left the open drawer: " + JSON.stringify(await focused()));
    // Escape in the folder browser opened from the drawer closes the browser only.
    await page.waitForSelector(".setting[data-name=save-path] button");
    await page.focus(".setting[data-name=save-path] button");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#folder-dlg[open]");
    await page.keyboard.press("Escape");
    check(await page.evaluate(() => !document.getElementById("folder-dlg").open && document.getElementById("drawer").classList.contains("open") &&
      document.activeElement === document.querySelector(".setting[data-name=save-path] button")),
      "Escape in the folder browser did not go back to the drawer's Browse");
    await page.keyboard.press("Escape");
    check((await focused()).id === "b-menu", "Escape from Preferences left the focus on " + JSON.stringify(await focused()));
    // A row's Details, its tabs by the arrow keys, and Escape back to the button
    // of a row redrawn meanwhile.
    check(await pressUntil("Tab", (f) => f.isRow, 30), "Tab never reaches the list again");
    check(await pressUntil("Tab", (f) => f.button === 3, 6), "Tab never reaches the row's Details");
    const detailsOf = (await focused()).row;
    await page.keyboard.press("Enter");
    await page.waitForSelector("#details-dlg[open] #details-tree .trow.file");
    check(await pressUntil("Tab", (f) => f.role === "tab", 10), "Tab never reaches the details' tabs");
    await page.keyboard.press("ArrowRight");
    check(await page.evaluate(() => document.activeElement.dataset.tab === "trackers" &&
      document.activeElement.getAttribute("aria-selected") === "true" && !document.getElementById("tab-trackers").hidden),
      "ArrowRight did not go to the Trackers tab");
    await page.keyboard.press("End");
    check(await page.evaluate(() => document.activeElement.dataset.tab === "limits" && !document.getElementById("tab-limits").hidden),
      "End did not go to the last tab");
    await page.waitForTimeout(700);
    await page.keyboard.press("Escape");
    // The dialog's close event, which gives the focus back, comes as a task of
    // its own after the key.
    await page.waitForFunction(() => !document.getElementById("details-dlg").open &&
      !document.getElementById("details-dlg").contains(document.activeElement), null, { timeout: 2000 }).catch(() => {});
    const after = await focused();
    check(after.row === detailsOf && after.button === 3, "Escape from the details left the focus on " + JSON.stringify(after));
    // Shift+click selects a range and no text.
    await page.locator("#rows tr").nth(0).locator("td").first().click();
    await page.locator("#rows tr").nth(1).locator("td").first().click({ modifiers: ["Shift"] });
    check((await selectedNames()).split(",").length === 2 && await page.evaluate(() => String(getSelection()) === ""),
      "Shift+click selected " + await selectedNames() + " and the text " + JSON.stringify(await page.evaluate(() => String(getSelection()))));
    await context.close();
  }
  // The drawer: unset and off-list values, pending edits, a refused save.
  {
    const { context, page, fake } = await fakePage(browser, [], "/?refresh=0#preferences", (f) => f.refuse.add("active-downloads"));
    await page.waitForSelector("#drawer-settings .setting");
    const theme = page.locator(".setting[data-name=theme] select option").first();
    check((await theme.textContent()) === "sepia" && (await theme.isDisabled()), "a value outside the options is not a disabled first entry");
    check((await page.inputValue(".setting[data-name=active-downloads] input")) === "", "an unset number is not an empty box");
    const port = page.locator(".setting[data-name=proxy-port] input");
    check((await port.inputValue()) === "" && (await port.evaluate((i) => i.checkValidity())),
      "a new profile's proxy port 0 is not an empty, valid box");
    await page.fill(".setting[data-name=save-path] input", "/srv/other");
    check(!(await page.isDisabled("#drawer-save")), "a change does not enable Save");
    await page.fill(".setting[data-name=save-path] input", "/srv");
    check(await page.isDisabled("#drawer-save") && (await page.locator("#drawer-note").textContent()) === "", "a change undone is still pending");
    await page.fill(".setting[data-name=save-path] input", "/srv/other");
    await page.fill(".setting[data-name=active-downloads] input", "4");
    await shot(page, "rules-drawer");
    await page.click("#drawer-save");
    await page.waitForSelector(".toast");
    check(fake.posted("POST", "/api/settings").length === 2 && fake.posted("POST", "/apply").length === 0,
      "a refused save went on to apply");
    check(fake.posted("POST", "/api/settings").every((r) => r.body.name !== "proxy-port"), "a port left alone was saved");
    check((await page.locator(".toast").first().textContent()) === "active-downloads: no, not active-downloads", "the refusal toast reads otherwise");
    await context.close();
  }
  // A folder that cannot take the new name: the name is stored and the page
  // asks whether to keep it; declining sends the old name back without the folder.
  for (const keep of [false, true]) {
    const rows = [fakeRow(1, { name: "Album" })];
    const { context, page, fake } = await fakePage(browser, rows, undefined, (f) => {
      f.folderError = "/srv/data/" + MARKUP + " already exists";
    });
    page.answer = (d) => d.accept(MARKUP);
    await page.locator("#rows tr").nth(0).locator("button").nth(2).click();
    await page.waitForSelector("#ask-dlg[open]");
    await page.click("#ask-first");
    await page.waitForFunction(() => document.getElementById("ask-subject").textContent.endsWith(" already exists"));
    check((await page.locator("#ask-subject").textContent()) === fake.folderError, "the folder's failure is not shown as written");
    check((await page.locator("#ask-dlg b, #ask-dlg img").count()) === 0, "markup in the rename question");
    if (!keep) await shot(page, "rules-rename-folder-failed");
    await page.click(keep ? "#ask-first" : "#ask-cancel");
    await page.waitForTimeout(300);
    const sent = fake.posted("POST", "/rename").map((r) => JSON.stringify(r.body));
    const expected = [JSON.stringify({ name: MARKUP, folder: true })].concat(keep ? [] : [JSON.stringify({ name: "Album", folder: false })]);
    check(sent.join() === expected.join(), (keep ? "keep" : "revert") + " sent " + sent.join());
    await context.close();
  }

  // The details panel: the ratio picker, the default tier, markup file names.
  {
    const rows = [fakeRow(1)];
    const { context, page, fake } = await fakePage(browser, rows);
    await page.locator("#rows tr").nth(0).locator("button").nth(3).click();
    await page.waitForSelector("#details-tree .trow.file");
    check((await page.locator("#details-tree .name").first().textContent()) === MARKUP + ".mkv", "a file name is not shown as written");
    check((await page.locator("#details-tree img, #details-tree b").count()) === 0, "markup in the file tree");
    await page.click(".tab[data-tab=limits]");
    check((await page.inputValue("#limit-ratio")) === "1.5" &&
      (await page.locator("#limit-ratio option:checked").textContent()) === "1.50", "the ratio 1.5 is not an extra selected entry");
    await page.selectOption("#limit-ratio", "global");
    await page.selectOption("#limit-ratio", "0");
    await page.waitForTimeout(300);
    const limits = fake.posted("POST", "/limits").map((r) => JSON.stringify(r.body));
    check(limits.join() === "{\"ratio\":null},{\"ratio\":0}", "the ratio picker sent " + limits.join());
    await page.click(".tab[data-tab=trackers]");
    check((await page.inputValue("#tracker-tier")) === "1", "the default tier is not a new one");
    await page.fill("#tracker-url", "http://new.example/announce");
    await page.press("#tracker-url", "Enter");
    await page.waitForTimeout(300);
    const tracker = fake.posted("POST", "/trackers")[0];
    check(tracker && tracker.body.tier === 1 && tracker.body.url === "http://new.example/announce", "Add tracker sent " + JSON.stringify(tracker && tracker.body));
    await shot(page, "rules-details-trackers");
    await context.close();
  }
}

// Browser prompts (rename, folder names) are answered by the steps that expect
// them; one nobody expects is dismissed.
const dialogs = {
  next(d) { d.dismiss().catch(() => {}); },
};

main().then(() => {
  for (const s of skipped) log("skipped:", s);
  if (problems.length) {
    for (const p of problems) console.error("[page] FAILED:", p);
    process.exit(1);
  }
  log("all steps passed" + (skipped.length ? " (" + skipped.length + " skipped)" : ""));
}, (e) => {
  console.error("[page] FAILED:", e && e.stack ? e.stack : e);
  process.exit(1);
});
