// The page's document: UTF-16 change sets the core applies exactly, undo bounded by loadNote,
// external changes, read-only notes, and what bad input leaves behind.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

// The text the core's ChangeSet makes of `base` with the posted batches, in order.
function applyWithCore(base, changeSets) {
  const dir = mkdtempSync(path.join(process.env.TMPDIR || tmpdir(), "editor-page-"));
  try {
    writeFileSync(path.join(dir, "base.txt"), base);
    writeFileSync(path.join(dir, "sets.json"), JSON.stringify(changeSets));
    return execFileSync(process.env.KIVO_APPLY_CHANGE_SETS,
      [path.join(dir, "base.txt"), path.join(dir, "sets.json")], { encoding: "utf8" });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function idle(host) {
  await host.settle();
  await new Promise((resolve) => setTimeout(resolve, 100));
}

test("emoji and undo travel as UTF-16 change sets that the core applies to the same text", async () => {
  const host = await openHost();
  const base = "Caf\u00e9 \u{1F600}\r\nline two";
  await loadNote(host, { noteId: "n1", text: base, revision: 1 });
  assert.equal((await host.inspect()).text, base, "the loaded text changed on its way in");
  await host.caretAt("n1", 7); // after the first emoji: its two UTF-16 units count
  await host.page.keyboard.type("\u{1F600}");
  await idle(host);
  const typed = host.ofType("changes")[0];
  assert.deepEqual(typed.changeSet, [7, [0, "\u{1F600}"], base.length - 7]);

  await host.page.keyboard.press("End");
  await host.page.keyboard.type("ab");
  await host.chord(["Control"], "z");
  await idle(host);
  const page = (await host.inspect()).text;
  const sets = host.ofType("changes").map((m) => m.changeSet);
  assert.ok(sets.length >= 2);
  assert.equal(applyWithCore(base, sets), page);
  await host.page.close();
});

test("undo never brings back the text of the note before a loadNote", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "first note", revision: 1 });
  await host.caretAt("n1", 10);
  await host.page.keyboard.type(" typed");
  await idle(host);
  await loadNote(host, { noteId: "n2", text: "second note", revision: 4 });
  await host.page.focus(".cm-content");
  const from = host.posted.length;
  for (let i = 0; i < 3; i++) {
    await host.chord(["Control"], "z");
  }
  await idle(host);
  assert.equal((await host.inspect()).text, "second note");
  assert.deepEqual(host.posted.slice(from).filter((m) => m.type === "changes"), []);
  await host.page.close();
});

test("an external change keeps the caret and the undo history mapped through it", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "abc", revision: 1 });
  await host.caretAt("n1", 3);
  await host.page.keyboard.type("X");
  await idle(host); // acked: revision 2
  await host.send({ type: "applyExternalChange", noteId: "n1", revision: 5, changeSet: [[0, "12"], 4] });
  let state = await host.inspect();
  assert.equal(state.text, "12abcX");
  assert.equal(state.revision, 5);
  assert.deepEqual(state.selection, { anchor: 6, head: 6 });

  const from = host.posted.length;
  await host.chord(["Control"], "z");
  await idle(host);
  state = await host.inspect();
  assert.equal(state.text, "12abc", "undo took back the wrong edit");
  const undo = host.posted.slice(from).find((m) => m.type === "changes");
  assert.equal(undo.baseRevision, 5);
  assert.deepEqual(undo.changeSet, [5, [1]]);

  await host.send({ type: "setRevision", noteId: "n1", revision: 20 });
  assert.equal((await host.inspect()).revision, 20);
  // A change set that does not fit the text is refused and changes nothing.
  await assert.rejects(
    host.send({ type: "applyExternalChange", noteId: "n1", revision: 21, changeSet: [99, [0, "x"]] }),
    /text of 99 units/);
  assert.equal((await host.inspect()).text, "12abc");
  await host.page.close();
});

test("a read-only note takes no typing but keeps selection and search", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "read only text", revision: 2, readOnly: true });
  await host.caretAt("n1", 4);
  await host.page.keyboard.type("zz");
  await host.chord(["Shift"], "ArrowRight");
  await idle(host);
  const state = await host.inspect();
  assert.equal(state.text, "read only text");
  assert.deepEqual(state.selection, { anchor: 4, head: 5 });
  assert.deepEqual(host.ofType("changes"), []);
  const selection = host.ofType("selectionChanged").at(-1);
  assert.deepEqual(selection, { type: "selectionChanged", noteId: "n1", anchor: 4, head: 5 });
  await host.send({ type: "searchHighlight", noteId: "n1", query: "ONLY", terms: ["ONLY"] });
  assert.equal(await host.page.$$eval(".mv-search-highlight", (els) => els.map((e) => e.textContent).join()), "only");
  await host.page.close();
});

test("bad input is refused with a reason and the document stays as it was", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "keep me", revision: 2 });
  const refusals = [
    [{ type: "launchRockets" }, /unknown host message type launchRockets/],
    [{ type: "loadNote", noteId: "n2", revision: 3, readOnly: false }, /"text" must be a string, not nothing/],
    [{ type: "loadNote", noteId: "n2", text: "x", revision: 1.5, readOnly: false }, /"revision" must be an integer/],
    [{ type: "setSettings", hideMarkdown: "yes" }, /"hideMarkdown" must be a boolean/],
    [{ noteId: "n1" }, /needs a string "type"/],
  ];
  for (const [message, reason] of refusals) {
    await assert.rejects(host.send(message), reason, JSON.stringify(message));
  }
  // A plain string is no message at all.
  await assert.rejects(host.send("loadNote"), /must be a JSON object/);
  const state = await host.inspect();
  assert.equal(state.text, "keep me");
  assert.equal(state.noteId, "n1");
  assert.equal(state.settings.hideMarkdown, true);

  // A selection beyond the text is clamped, and never splits an emoji.
  await loadNote(host, { noteId: "n3", text: "ab\u{1F600}", revision: 1, selection: { anchor: 3, head: 400 } });
  assert.deepEqual((await host.inspect()).selection, { anchor: 2, head: 4 });
  await host.page.close();
});

test("an empty note id with empty text empties the page and takes no typing", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "shown", revision: 2 });
  await loadNote(host, { noteId: "", text: "", revision: 0, readOnly: false });
  await host.page.focus(".cm-content");
  await host.page.keyboard.type("q");
  await idle(host);
  assert.equal((await host.inspect()).text, "");
  assert.deepEqual(host.ofType("changes"), []);
  await host.page.close();
});

test("scroll offset, folded headings, heading scrolls and accent-blind highlights", async () => {
  const host = await openHost();
  const sections = Array.from({ length: 8 }, (_, i) =>
    [`## Part ${i}`, ...Array.from({ length: 30 }, (_, j) => `Line ${j} of part ${i}`)].join("\n"));
  const text = `# Caf\u00e9 notes\n\n${sections.join("\n\n")}\n\nCAFE and cr\u00e8me, creme again`;
  await loadNote(host, { noteId: "n1", text, revision: 1 });
  await host.send({ type: "setSettings", reduceMotion: true });

  // Fold the third heading with the keyboard; its entry brings the fold back on the next load.
  const heading = text.indexOf("## Part 2");
  await host.caretAt("n1", heading);
  await idle(host); // the parser reaches the heading in the background
  await host.chord(["Control", "Shift"], "BracketLeft");
  await host.settle();
  const folds = (await host.inspect()).folds;
  assert.equal(folds.length, 1);
  assert.equal(folds[0].line, text.slice(0, heading).split("\n").length);
  assert.match(folds[0].hash, /^[0-9a-f]{8}$/);

  // A fold whose line text changed (other hash) stays open; the matching one folds again.
  await loadNote(host, { noteId: "n1", text, revision: 2, scrollTop: 400,
    foldState: [...folds, { line: 1, hash: "00000000" }] });
  await host.settle();
  let state = await host.inspect();
  assert.deepEqual(state.folds, folds);
  assert.ok(Math.abs(state.scrollTop - 400) < 2, `scrollTop ${state.scrollTop}`);

  // One scrollChanged for a frame's scrolling, with the offset it ended at.
  const from = host.posted.length;
  await host.page.evaluate(() => {
    const scroller = document.querySelector(".cm-scroller");
    for (const top of [500, 600, 700]) scroller.scrollTop = top;
  });
  await host.settle();
  await host.settle();
  const scrolls = host.posted.slice(from).filter((m) => m.type === "scrollChanged");
  assert.deepEqual(scrolls, [{ type: "scrollChanged", noteId: "n1", scrollTop: 700 }]);

  // Headings count from 0: index 5 is "## Part 4".
  await host.send({ type: "scrollToHeading", noteId: "n1", index: 5 });
  await host.settle();
  const top = await host.page.evaluate(() => {
    const scroller = document.querySelector(".cm-scroller").getBoundingClientRect();
    const line = [...document.querySelectorAll(".cm-line")].find((l) => l.textContent.replace(/^#+ /, "") === "Part 4");
    return line.getBoundingClientRect().top - scroller.top;
  });
  assert.ok(top >= 0 && top < 60, `the heading is ${top}px below the top`);

  await host.send({ type: "searchHighlight", noteId: "n1", query: "cafe creme", terms: ["cafe", "CREME"] });
  await host.settle();
  state = await host.inspect();
  const marked = state.highlights.map(([from, to]) => state.text.slice(from, to));
  assert.deepEqual(marked, ["Caf\u00e9", "CAFE", "cr\u00e8me", "creme"]);
  assert.ok(state.scrollTop < 50, "the first occurrence was not scrolled to");

  // Without reduced motion the same scroll is animated.
  const behaviour = () => host.page.$eval(".cm-scroller", (e) => getComputedStyle(e).scrollBehavior);
  await host.send({ type: "scrollToHeading", noteId: "n1", index: 3 });
  assert.equal(await behaviour(), "auto");
  await host.send({ type: "setSettings", reduceMotion: false });
  await host.send({ type: "scrollToHeading", noteId: "n1", index: 4 });
  assert.equal(await behaviour(), "smooth");
  await host.page.close();
});

test("an external change that meets edits in flight keeps both and the next batch fits the host's text", async () => {
  const host = await openHost();
  host.changesMode = "manual";
  await loadNote(host, { noteId: "n1", text: "abc", revision: 8 });
  await host.caretAt("n1", 3);
  await host.page.keyboard.type("X");
  await host.waitFor((m) => m.type === "changes");
  await host.page.keyboard.type("Y"); // waits for the answer to "X"

  // The host took "X" (revision 9) and then a change from elsewhere (revision 10), whose answer
  // reaches the page after the change itself.
  const external = [[0, "1"], 4];
  await host.send({ type: "applyExternalChange", noteId: "n1", revision: 10, changeSet: external });
  assert.equal((await host.inspect()).text, "1abcXY");
  host.answerNext({ status: "acked", revision: 9 });
  const next = await host.waitFor((m) => m.type === "changes" && m.changeSet.flat().includes("Y"));
  assert.equal(next.baseRevision, 10);
  const first = host.ofType("changes")[0].changeSet;
  assert.equal(applyWithCore("abc", [first, external, next.changeSet]), "1abcXY");
  host.answerNext({ status: "acked", revision: 11 });

  // A change made before the host saw the edits in flight: shown over them, then the page waits
  // for the host's reload and hands its text over.
  await host.caretAt("n1", 6);
  await host.page.keyboard.type("Z");
  await host.waitFor((m) => m.type === "changes" && m.baseRevision === 11);
  await host.send({ type: "applyExternalChange", noteId: "n1", revision: 12, changeSet: [6, [0, "!"]] });
  const state = await host.inspect();
  assert.equal(state.text, "1abcXYZ!");
  assert.equal(state.halted, true);
  host.answerNext({ status: "needsFullText", currentRevision: 12 });
  await loadNote(host, { noteId: "n1", text: "1abcXY!", revision: 12 });
  assert.deepEqual(host.ofType("recoveryText").at(-1),
    { type: "recoveryText", noteId: "n1", baseRevision: 12, text: "1abcXYZ!" });
  await host.page.close();
});

test("a long note loaded over another is drawn in the first frame, comes to its offset and reports nothing", async () => {
  const host = await openHost();
  const long = Array.from({ length: 3000 }, (_, i) => `Row ${i} of the long note`).join("\n");
  const short = "A short note\nof two lines";
  // note before, its scroll offset, the new note's scroll offset (none: its top)
  const cases = [["", 0, undefined], [long, 30000, undefined], [short, 0, 600], [long, 30000, 600], [long, 0, 45000]];
  for (const [before, beforeTop, scrollTop] of cases) {
    const label = `${before.length} chars at ${beforeTop}, then ${scrollTop}`;
    await loadNote(host, { noteId: "before", text: before, revision: 1 });
    await host.page.evaluate((top) => { document.querySelector(".cm-scroller").scrollTop = top; }, beforeTop);
    await host.caretAt("before", 0);
    await host.settle();
    const from = host.posted.length;
    const shown = await host.page.evaluate((text, scrollTop) => new Promise((resolve, reject) => {
      const message = { type: "loadNote", noteId: "long", text, revision: 7, readOnly: false };
      if (scrollTop !== undefined) message.scrollTop = scrollTop;
      window.__morvelin.receive(message).then(() => requestAnimationFrame(() => {
        const scroller = document.querySelector(".cm-scroller");
        const box = scroller.getBoundingClientRect();
        // The first drawn line from the top of the view down.
        let line = null;
        for (let y = box.top + 1; !line && y < box.top + 80; y += 4) {
          const at = document.elementFromPoint(box.left + box.width / 2, y);
          line = at && at.closest(".cm-line");
        }
        resolve({ top: scroller.scrollTop, line: line && line.textContent });
      }), reject);
    }), long, scrollTop);
    // Drawn at once; a far offset is set again once the lines above it are measured.
    const target = scrollTop ?? 0;
    assert.match(shown.line ?? "", target === 0 ? /^Row 0 / : /^Row \d+ /, `${label}: ${shown.line}`);
    if (target === 0) assert.equal(shown.top, 0, label);
    await host.settle();
    const settled = (await host.inspect()).scrollTop;
    assert.ok(Math.abs(settled - target) < 2, `${label}: scrollTop ${settled}`);
    const reports = host.posted.slice(from).filter((m) => ["changes", "selectionChanged", "formatState", "foldState"].includes(m.type));
    assert.deepEqual(reports, [], label);
  }
  // Typing after all that still starts from the loaded revision, and undo stops at the load.
  await host.caretAt("long", 0);
  await host.page.keyboard.type("x");
  const batch = await host.waitFor((m) => m.type === "changes" && m.noteId === "long");
  assert.equal(batch.baseRevision, 7);
  await host.chord(["Control"], "z");
  await host.chord(["Control"], "z");
  await host.settle();
  assert.equal((await host.inspect()).text, long);
  await host.page.close();
});

test("folds a loadNote brings back cover their whole sections, however far down a long note", async () => {
  const host = await openHost();
  // Sections of different lengths: the third runs past several thousand characters.
  const sizes = [3, 5, 400, 4, 60, 2];
  const parts = [];
  for (let n = 0; n < 40; n++) {
    const size = sizes[n % sizes.length];
    parts.push(`## Part ${n}`, ...Array.from({ length: size }, (_, j) => `Line ${j} of part ${n}, with some words`));
  }
  const text = parts.join("\n");
  const lineOf = (n) => parts.indexOf(`## Part ${n}`) + 1;
  // Folded one at a time with the keyboard, each in a freshly loaded note.
  const foldsOf = async (ns) => {
    const found = [];
    for (const n of ns) {
      await loadNote(host, { noteId: "n1", text, revision: 1 });
      await host.caretAt("n1", text.indexOf(`## Part ${n}`));
      // At once: the key folds a heading the background parse has not reached yet.
      await host.chord(["Control", "Shift"], "BracketLeft");
      await host.settle();
      found.push(...(await host.inspect()).folds);
    }
    return found;
  };
  const wanted = [0, 2, 33, 39];
  const folds = await foldsOf(wanted);
  assert.deepEqual(folds.map((f) => f.line), wanted.map(lineOf));

  await loadNote(host, { noteId: "n1", text, revision: 2, foldState: folds });
  await host.settle();
  assert.deepEqual((await host.inspect()).folds, folds);
  // Each folded heading is followed on screen by the next heading.
  for (const n of wanted.slice(0, -1)) {
    await host.send({ type: "selectRange", noteId: "n1", anchor: text.indexOf(`## Part ${n}`), head: text.indexOf(`## Part ${n}`) });
    await host.settle();
    const next = await host.page.evaluate((n) => {
      const lines = [...document.querySelectorAll(".cm-content .cm-line")].map((l) => l.textContent);
      const at = lines.findIndex((l) => l.startsWith(`## Part ${n}`) || l.startsWith(`Part ${n}…`));
      return lines[at + 1];
    }, n);
    assert.match(next ?? "", new RegExp(`^(## )?Part ${n + 1}$`), `after part ${n}`);
  }
  await host.page.close();
});
