// The editor page in headless Chromium (the tests' stub host), every figure a ratio to a limit
// measured in the same run:
// - a keystroke in a 100 KB note until its changes are posted, median and 95th percentile, against
//   one frame of the same page (requestAnimationFrame); goal at most 1;
// - first paint, loadNote until the frame after the document is laid out, of a 100 KB note
//   against an empty note in the same view; goal at most 2;
// - the bold command on a selection in a 100 KB note, from applyCommand until its changes are
//   posted, median against one frame; goal at most 1.
// node bench/editor_page_bench.mjs (KIVO_EDITOR_DIR names the built Editor folder)
import { StubHost, launchBrowser, loadNote } from "../tests/editor_page/stub_host.mjs";

const samples = Math.max(Number(process.env.KIVO_BENCH_SAMPLES) || 31, 5);

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = q * (sorted.length - 1);
  const below = Math.floor(at);
  const above = Math.min(below + 1, sorted.length - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (at - below);
}

function note(bytes) {
  const line = "A line of a long note with **some** Markdown, a [link](https://example.org) and #tags.";
  const lines = [];
  for (let size = 0, i = 0; size < bytes; i++) {
    const text = i % 20 === 0 ? `## Section ${i / 20}` : line;
    lines.push(text);
    size += text.length + 1;
  }
  return lines.join("\n");
}

async function frameMs(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const stamps = [];
    const step = (t) => {
      stamps.push(t);
      if (stamps.length < 61) requestAnimationFrame(step);
      else {
        const gaps = stamps.slice(1).map((s, i) => s - stamps[i]).sort((a, b) => a - b);
        resolve(gaps[Math.floor(gaps.length / 2)]);
      }
    };
    requestAnimationFrame(step);
  }));
}

async function keystrokes(host, text) {
  await loadNote(host, { noteId: "bench", text, revision: 1 });
  await host.caretAt("bench", Math.floor(text.length / 2));
  await host.page.evaluate(() => {
    window.__benchKeys = [];
    window.__benchPosts = [];
    document.addEventListener("keydown", () => window.__benchKeys.push(performance.now()), true);
    const transport = window.__morvelinTestTransport;
    const post = transport.post;
    transport.post = (body) => {
      if (body.startsWith('{"type":"changes"')) window.__benchPosts.push(performance.now());
      return post(body);
    };
  });
  for (let i = 0; i < samples; i++) {
    const before = host.ofType("changes").length;
    await host.page.keyboard.type(String.fromCharCode(97 + (i % 26)));
    await host.waitFor((m) => m.type === "changes", { from: host.posted.length - 1 })
      .catch(() => {});
    while (host.ofType("changes").length <= before) await new Promise((r) => setTimeout(r, 5));
    await host.settle();
  }
  const { keys, posts } = await host.page.evaluate(() => ({ keys: window.__benchKeys, posts: window.__benchPosts }));
  return keys.map((k, i) => posts[i] - k);
}

// Expects the transport hook of keystrokes(): changes posts are stamped in __benchPosts.
async function boldCommands(host, text) {
  const times = [];
  for (let i = 0; i < samples; i++) {
    const from = Math.floor(text.length / 3) + i * 97;
    await host.send({ type: "selectRange", noteId: "bench", anchor: from, head: from + 12 });
    await host.settle();
    const before = host.ofType("changes").length;
    const started = await host.page.evaluate(() => {
      const start = performance.now();
      window.__morvelin.receive({ type: "applyCommand", name: "bold" });
      return start;
    });
    while (host.ofType("changes").length <= before) await new Promise((r) => setTimeout(r, 5));
    const posted = await host.page.evaluate(() => window.__benchPosts.at(-1));
    times.push(posted - started);
    await host.settle();
  }
  return times;
}

async function firstPaint(host, text) {
  return host.page.evaluate((t) => new Promise((resolve, reject) => {
    const start = performance.now();
    window.__morvelin.receive({ type: "loadNote", noteId: "paint", text: t, revision: 1, readOnly: false })
      .then(() => requestAnimationFrame(() => resolve(performance.now() - start)), reject);
  }), text);
}

const browser = await launchBrowser();
try {
  const host = await StubHost.open(browser);
  await host.load();
  const frame = await frameMs(host.page);
  const big = note(100 * 1024);

  const latencies = await keystrokes(host, big);
  const median = quantile(latencies, 0.5);
  const p95 = quantile(latencies, 0.95);
  const bold = quantile(await boldCommands(host, big), 0.5);

  const empty = [];
  const full = [];
  for (let i = 0; i < samples; i++) {
    empty.push(await firstPaint(host, ""));
    full.push(await firstPaint(host, big));
  }
  const paintRatio = quantile(full, 0.5) / quantile(empty, 0.5);

  const line = (name, value, goal) =>
    console.log(`${name.padEnd(48)} ${value.toFixed(3).padStart(8)}  (goal <= ${goal})`);
  console.log(`editor page, ${samples} samples, one frame = ${frame.toFixed(2)} ms`);
  line("keystroke to changes, 100 KB, median / frame", median / frame, 1);
  line("keystroke to changes, 100 KB, p95 / frame", p95 / frame, 1);
  line("first paint, 100 KB / empty note, median", paintRatio, 2);
  line("bold command to changes, 100 KB, median / frame", bold / frame, 1);
} finally {
  await browser.close();
}
