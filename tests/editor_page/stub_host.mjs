// A scripted editor host for the page's tests: headless Chromium through puppeteer-core, the built
// Editor folder served at https://editor/ by request interception (so the page's own
// Content-Security-Policy is in force), the transport's test double injected before the page's
// scripts, every posted message recorded, and changes answered as the test says.
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before } from "node:test";
import puppeteer from "puppeteer-core";

export const origin = "https://editor";
const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

export function editorDir() {
  const dir = process.env.KIVO_EDITOR_DIR;
  if (!dir) throw new Error("KIVO_EDITOR_DIR names no built Editor folder");
  return dir;
}

function chromiumPath() {
  // Debian's browser on PATH; nothing is ever downloaded.
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

export async function launchBrowser() {
  const args = ["--headless=new", "--disable-gpu", "--hide-scrollbars", "--mute-audio"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromiumPath(), headless: true, args });
}

// Replies to changes: "acked" (revision + 1), "duplicate", "needsFullText", "none" (never
// answered), "manual" (held until answerNext), or a function (message) -> reply.
export class StubHost {
  constructor(page) {
    this.page = page;
    this.posted = [];
    this.changesMode = "acked";
    this.recoveryMode = "acked";
    this.held = [];
    this.waiters = [];
    this.reports = new Map();
    this.nextRequest = 1;
    this.extraFiles = new Map(); // path -> body, served beside the Editor folder
  }

  static async open(browser, { width = 900, height = 700 } = {}) {
    const page = await browser.newPage();
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    const host = new StubHost(page);
    page.on("pageerror", (error) => host.pageErrors.push(error.message));
    host.pageErrors = [];
    await page.exposeFunction("__stubPost", (body) => host.onPost(body));
    await page.exposeFunction("__stubReport", (id, ok, error) => host.onReport(id, ok, error));
    await page.evaluateOnNewDocument(() => {
      window.__morvelinTestTransport = {
        post: (body) => window.__stubPost(body),
        report: (id, ok, error) => window.__stubReport(id, ok, error),
      };
    });
    await page.setRequestInterception(true);
    const dir = editorDir();
    page.on("request", async (request) => {
      const url = new URL(request.url());
      if (url.origin !== origin) return request.respond({ status: 404, body: "" });
      const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
      if (host.extraFiles.has(url.pathname)) {
        const body = host.extraFiles.get(url.pathname);
        return request.respond({ status: 200, contentType: types[path.extname(name)], body });
      }
      try {
        const body = await readFile(path.join(dir, path.normalize(name)));
        request.respond({ status: 200, contentType: types[path.extname(name)] ?? "application/octet-stream", body });
      } catch {
        request.respond({ status: 404, body: "" });
      }
    });
    return host;
  }

  async load() {
    this.posted = [];
    await this.page.goto(`${origin}/index.html`);
    await this.waitFor((m) => m.type === "ready");
  }

  onPost(body) {
    const message = JSON.parse(body);
    this.posted.push(message);
    for (const waiter of [...this.waiters]) {
      if (waiter.match(message)) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        clearTimeout(waiter.timer);
        waiter.resolve(message);
      }
    }
    if (message.type === "changes") return this.answer(this.changesMode, message);
    if (message.type === "recoveryText") return this.answer(this.recoveryMode, message);
    return { reply: null, error: "" };
  }

  answer(mode, message) {
    if (typeof mode === "function") return { reply: mode(message), error: "" };
    switch (mode) {
      case "acked":
        return { reply: { status: "acked", revision: message.baseRevision + 1 }, error: "" };
      case "duplicate":
        return { reply: { status: "duplicate", revision: message.baseRevision }, error: "" };
      case "needsFullText":
        return { reply: { status: "needsFullText", currentRevision: message.baseRevision + 7 }, error: "" };
      case "none":
        return new Promise(() => {});
      case "manual":
        return new Promise((resolve) => this.held.push({ message, resolve }));
      default:
        return { reply: null, error: mode };
    }
  }

  // Answers the oldest held message with `reply`.
  answerNext(reply) {
    const next = this.held.shift();
    if (!next) throw new Error("no held message to answer");
    next.resolve({ reply, error: "" });
  }

  onReport(id, ok, error) {
    const entry = this.reports.get(id);
    if (entry) entry(ok, error);
  }

  // Delivers one message the way the host does; resolves when the page reports success, rejects
  // with the page's error text when it reports failure.
  send(message) {
    const id = `req-${this.nextRequest++}`;
    const outcome = new Promise((resolve, reject) => {
      this.reports.set(id, (ok, error) => {
        this.reports.delete(id);
        if (ok) resolve();
        else reject(new Error(error));
      });
    });
    outcome.catch(() => {}); // the report may come before evaluate returns; awaited below
    return this.page
      .evaluate((requestId, json) => window.__morvelin.deliver(requestId, json), id, JSON.stringify(message))
      .then(() => outcome);
  }

  // The next posted message that matches (or one already posted since `from`), within a deadline
  // generous enough for a machine busy with other tests.
  waitFor(match, { from = 0, timeout = 30000 } = {}) {
    const already = this.posted.slice(from).find(match);
    if (already) return Promise.resolve(already);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      this.waiters.push(waiter);
      waiter.timer = setTimeout(() => {
        const at = this.waiters.indexOf(waiter);
        if (at >= 0) {
          this.waiters.splice(at, 1);
          reject(new Error(`no matching message within ${timeout} ms`));
        }
      }, timeout);
    });
  }

  ofType(type) {
    return this.posted.filter((m) => m.type === type);
  }

  inspect() {
    return this.page.evaluate(() => window.__morvelin.inspect());
  }

  // Focuses the editor and puts the caret at `offset`, through the host's own messages.
  async caretAt(noteId, offset) {
    await this.send({ type: "focus" });
    await this.send({ type: "selectRange", noteId, anchor: offset, head: offset });
    await this.settle();
  }

  // Presses `key` with the modifiers held, as in chord(["Control"], "z").
  async chord(modifiers, key) {
    for (const m of modifiers) await this.page.keyboard.down(m);
    await this.page.keyboard.press(key);
    for (const m of [...modifiers].reverse()) await this.page.keyboard.up(m);
  }

  // Waits until the page has had a frame to report in and has parsed what it shows: the page
  // parses in idle slices, which a busy machine spreads over many frames, and draws the marks
  // of what it has parsed. Gives up waiting for the parse after `timeout` ms.
  async settle({ timeout = 30000 } = {}) {
    const frame = () => this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
    );
    await frame();
    for (const started = Date.now(); Date.now() - started < timeout;) {
      const parsed = await this.page.evaluate(() => {
        const page = window.__morvelin;
        return !page || !page.inspect || page.inspect().parsed !== false;
      });
      if (parsed) break;
      await frame();
    }
    await frame();
  }

  // `read()`'s value once `ok(value)` holds, read once a frame, within a generous deadline; the
  // last value read when the deadline passes.
  async until(read, ok, { timeout = 30000 } = {}) {
    let value;
    for (const started = Date.now(); Date.now() - started < timeout;) {
      value = await read();
      if (ok(value)) return value;
      await this.settle();
    }
    return value;
  }
}

export async function loadNote(host, { noteId = "n1", text = "", revision = 1, readOnly = false, ...rest } = {}) {
  await host.send({ type: "loadNote", noteId, text, revision, readOnly, ...rest });
}

// One browser for a test file: `fresh()` opens a stub host on a new tab, `opened()` one whose page
// has loaded and said ready.
export function browserForTests() {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });
  const fresh = (size) => StubHost.open(browser, size);
  const opened = async () => {
    const host = await fresh();
    await host.load();
    return host;
  };
  return { fresh, opened };
}
