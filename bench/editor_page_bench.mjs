// The editor page in headless Chromium (the tests' stub host), every figure a ratio to a limit
// measured in the same run:
// - a keystroke in a 100 KB note until its changes are posted, median and 95th percentile, against
//   one frame of the same page (requestAnimationFrame); goal at most 1;
// - first paint, loadNote until the frame after the document is laid out, of a 100 KB note
//   against an empty note in the same view; goal at most 2;
// - the same two figures for a 100 KB note full of tags, wiki links, links, to-dos and two tables,
//   drawn as they read;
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

// Every line carries something the page draws: tags, wiki links, links, to-dos; a table near the
// top, where the first paint draws it, and one in the middle, where the keys are typed.
function drawnNote(bytes) {
  const table = ["| Item | Count | Note |", "| :--- | ---: | :---: |", "| apples | 3 | #fruit |",
    "| pears | 5 | [[Shop]] |", "| plums | 7 | ok |"];
  const kinds = [
    (i) => `## Part ${i}`,
    (i) => `- [ ] buy item ${i} for #home/kitchen and ask [[People/Anna]]`,
    (i) => `- [x] done ${i}, see [the list](https://example.org/${i}) and #errands`,
    (i) => `Notes on #my project# with **bold** words, https://example.org/page/${i} and [[Plans]].`,
    (i) => `> a quote about #reading and [[Books/Notes ${i}]]`,
  ];
  const lines = [];
  let size = 0;
  const push = (text) => { lines.push(text); size += text.length + 1; };
  let tables = 0;
  for (let i = 0; size < bytes; i++) {
    if ((tables === 0 && i === 8) || (tables === 1 && size >= bytes / 2)) {
      table.forEach(push);
      tables += 1;
    }
    push(kinds[i % kinds.length](i));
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
  // In the middle, inside a line of prose, never in a table.
  const middle = text.indexOf("\nA line", Math.floor(text.length / 2));
  const prose = text.indexOf("\nNotes on", Math.floor(text.length / 2));
  await host.caretAt("bench", (middle >= 0 ? middle : prose) + 3);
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

  const drawn = drawnNote(100 * 1024);

  const line = (name, value, goal) =>
    console.log(`${name.padEnd(52)} ${value.toFixed(3).padStart(8)}  (goal <= ${goal})`);
  console.log(`editor page, ${samples} samples, one frame = ${frame.toFixed(2)} ms`);
  for (const [label, text] of [["100 KB", big], ["100 KB drawn", drawn]]) {
    const latencies = await keystrokes(host, text);
    const empty = [];
    const full = [];
    for (let i = 0; i < samples; i++) {
      empty.push(await firstPaint(host, ""));
      full.push(await firstPaint(host, text));
    }
    line(`keystroke to changes, ${label}, median / frame`, quantile(latencies, 0.5) / frame, 1);
    line(`keystroke to changes, ${label}, p95 / frame`, quantile(latencies, 0.95) / frame, 1);
    line(`first paint, ${label} / empty note, median`, quantile(full, 0.5) / quantile(empty, 0.5), 2);
  }
  line("bold command to changes, 100 KB, median / frame",
       quantile(await boldCommands(host, big), 0.5) / frame, 1);
} finally {
  await browser.close();
}
