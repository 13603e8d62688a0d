// The note drawn as it reads: headings by level, tags as chips, links, to-do boxes that tick,
// and the Markdown marks hidden away from the caret's line.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";
import { scanTags } from "../../editor/src/tags.js";

const { opened: openHost, fresh } = browserForTests();

// A stub host whose page is `size` ({ width, height }) large.
async function openSized(size) {
  const host = await fresh(size);
  await host.load();
  return host;
}

test("tags are read as the note parser reads them", () => {
  const cases = [
    ["#work/x", ["work/x"]],
    ["#my tag# after", ["my tag"]],
    ["#a / b# and #c", ["a/b", "c"]],
    ["plans, #prose, and (#inner)", ["prose", "inner"]],
    ["#trail+ #colon:", ["trail", "colon"]],
    ["x#no # heading ## two", []],
    ["#123 #1.2/3 #-/- #v2", ["v2"]],
    ["#open #closed tag# here", ["open", "closed tag"]],
    ["#émigré/Ça", ["émigré/Ça"]],
  ];
  for (const [line, expected] of cases) {
    const chars = Array.from(line);
    const found = scanTags(chars, chars.map(() => false)).map((t) => t.path);
    assert.deepEqual(found, expected, line);
  }
  // Masked scalars (code, URLs) hold no tag.
  const chars = Array.from("`#code` #real");
  const mask = chars.map((_, i) => i < 7);
  assert.deepEqual(scanTags(chars, mask).map((t) => t.path), ["real"]);
});

const sample = [
  "# A",
  "## Plans for *this* week",
  "Tags #work/x and #my tag# but not `#code` nor https://example.org/#frag",
  "See [[Beta/Plans]] and [the site](https://example.com) or **bold**",
  "- [ ] buy",
  "- [x] milk",
  "",
].join("\n");

function drawn(host) {
  return host.page.evaluate(() => {
    const lines = Array.from(document.querySelectorAll(".cm-content .cm-line"));
    return {
      lines: lines.map((l) => l.textContent),
      headings: lines.filter((l) => l.classList.contains("mv-heading")).map((l) => [
        l.className.match(/mv-heading-(\d)/)[1], getComputedStyle(l, "::before").content,
        parseFloat(getComputedStyle(l).fontSize)]),
      tags: Array.from(document.querySelectorAll(".cm-content .mv-tag"), (e) => [e.dataset.tag, e.textContent]),
      wiki: Array.from(document.querySelectorAll(".cm-content .mv-wikilink"), (e) => [e.dataset.target, e.textContent]),
      links: Array.from(document.querySelectorAll(".cm-content .mv-link"), (e) => [e.dataset.url, e.textContent]),
      urls: Array.from(document.querySelectorAll(".cm-content .mv-url"), (e) => e.textContent),
      boxes: Array.from(document.querySelectorAll(".cm-content input.mv-todo-box"), (e) => [e.checked, e.disabled]),
    };
  });
}

// The page parses a note in idle slices: on a busy machine the last lines' marks are hidden a
// few frames after the first ones. Waits for the lines to read `expected`.
function drawnOnceParsed(host, expected) {
  return host.until(() => drawn(host),
    (view) => JSON.stringify(view.lines.slice(0, expected.length)) === JSON.stringify(expected));
}

test("headings, tags, links and to-dos are drawn; marks show only on the caret's line or when asked", async () => {
  const host = await openHost();
  const end = sample.length;
  await loadNote(host, { noteId: "n1", text: sample, revision: 1, selection: { anchor: end, head: end } });
  const shown = [
    "A",
    "Plans for this week",
    "Tags #work/x and #my tag# but not `#code` nor https://example.org/#frag",
    "See Beta/Plans and the site or bold",
    " buy",
    " milk",
  ];
  let view = await drawnOnceParsed(host, shown);
  assert.deepEqual(view.lines.slice(0, 6), shown);
  // The level is drawn beside the heading with an empty alternative text: no part of what a
  // screen reader reads.
  assert.deepEqual(view.headings.map((h) => h.slice(0, 2)), [["1", '"H1" / ""'], ["2", '"H2" / ""']]);
  assert.ok(view.headings[0][2] > view.headings[1][2], "a first-level heading is not larger than a second");
  assert.deepEqual(view.tags, [["work/x", "#work/x"], ["my tag", "#my tag#"]]);
  assert.deepEqual(view.wiki, [["Beta/Plans", "Beta/Plans"]]);
  assert.deepEqual(view.links, [["https://example.com", "the site"]]);
  assert.deepEqual(view.urls, ["https://example.org/#frag"]);
  assert.deepEqual(view.boxes, [[false, false], [true, false]]);

  // The caret's line shows its marks; the others stay drawn.
  await host.caretAt("n1", sample.indexOf("See") + 1);
  view = await drawn(host);
  assert.equal(view.lines[3], "See [[Beta/Plans]] and [the site](https://example.com) or **bold**");
  assert.equal(view.lines[0], "A");
  await host.caretAt("n1", 1);
  view = await drawn(host);
  assert.deepEqual(view.lines.slice(0, 2), ["# A", "Plans for this week"]);

  // With hideMarkdown off every mark shows, the decorations stay; without level marks none shows.
  await host.caretAt("n1", end);
  await host.send({ type: "setSettings", hideMarkdown: false, showHeadingLevels: false });
  await host.settle();
  view = await drawn(host);
  assert.deepEqual(view.lines, sample.split("\n"));
  assert.deepEqual(view.headings.map((h) => h.slice(0, 2)), [["1", "none"], ["2", "none"]]);
  assert.equal(view.tags.length, 2);
  assert.equal(view.boxes.length, 2);
  assert.deepEqual(host.ofType("error"), []);
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});

test("a click on a tag or link off the caret's line asks the host to open it; on that line only with Ctrl", async () => {
  const host = await openHost();
  const text = "Tags #work/x here\n[[Beta/Plans]] [[Gamma|the plan]] [bear](bear://x-callback-url/open-note?id=1)\n" +
    "[site](https://example.com) end";
  const end = text.length;
  await loadNote(host, { noteId: "n1", text, revision: 1, readOnly: true, selection: { anchor: end, head: end } });
  await host.settle();
  assert.deepEqual(await host.page.$$eval(".cm-line", (ls) => ls.map((l) => l.textContent)).then((l) => l[1]),
    "Beta/Plans the plan bear");
  const click = async (selector, index, modifiers, expected) => {
    const from = host.posted.length;
    for (const m of modifiers) await host.page.keyboard.down(m);
    await (await host.page.$$(selector))[index].click();
    for (const m of [...modifiers].reverse()) await host.page.keyboard.up(m);
    await host.settle();
    // A request reaches this host a moment after the click: waited for when one is expected.
    if (expected) await host.waitFor((m) => m.type === "openLink", { from });
    return host.posted.slice(from).filter((m) => m.type === "openLink");
  };
  const cases = [
    [".mv-tag", 0, [], { kind: "tag", target: "work/x", newWindow: false }],
    [".mv-wikilink", 0, [], { kind: "wiki", target: "Beta", heading: "Plans", newWindow: false }],
    [".mv-wikilink", 1, [], { kind: "wiki", target: "Gamma", newWindow: false }],
    [".mv-link", 0, [], { kind: "bearURL", target: "bear://x-callback-url/open-note?id=1", newWindow: false }],
    // The caret's line: a plain click edits, Ctrl follows, Ctrl+Shift in a new window.
    [".mv-link", 1, [], null],
    [".mv-link", 1, ["Control"], { kind: "url", target: "https://example.com", newWindow: false }],
    [".mv-link", 1, ["Control", "Shift"], { kind: "url", target: "https://example.com", newWindow: true }],
  ];
  for (const [selector, index, modifiers, expected] of cases) {
    // The caret goes back to the last line, where the links show their marks.
    await host.send({ type: "selectRange", noteId: "n1", anchor: end, head: end });
    await host.settle();
    const opened = await click(selector, index, modifiers, expected);
    assert.deepEqual(opened, expected ? [{ type: "openLink", noteId: "n1", ...expected }] : [],
      `${selector} ${index} ${modifiers.join("+")}`);
  }
  assert.equal((await host.inspect()).text, text);
  await host.page.close();
});

test("callouts are coloured boxes of their type, with the marker shown as its name off the caret's line", async () => {
  const host = await openHost();
  const text = "> [!tip] t\n> more\n\n> [!WARNING]\n> careful\n\n> [!odd] x\n\n> plain quote\n";
  const end = text.length;
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: end, head: end } });
  await host.settle();
  const boxes = () => host.page.$$eval(".cm-line", (ls) => ls.map((l) => [
    (l.className.match(/mv-callout-(note|tip|important|warning|caution)\b/) || [, ""])[1], l.textContent]));
  assert.deepEqual((await boxes()).slice(0, 9), [
    ["tip", "Tipt"], ["tip", "more"], ["", ""], ["warning", "Warning"], ["warning", "careful"], ["", ""],
    ["note", "Notex"], ["", ""], ["", "> plain quote"],
  ]);
  assert.equal(await host.page.$eval(".mv-callout-label", (e) => e.textContent), "Tip");
  const colours = await host.page.$$eval(".cm-line.mv-callout-first", (ls) => ls.map((l) => getComputedStyle(l).borderLeftColor));
  assert.equal(new Set(colours).size, 3, "the callout types share a colour");

  await host.caretAt("n1", 3);
  assert.deepEqual((await boxes())[0], ["tip", "> [!tip] t"]);
  await host.send({ type: "setSettings", theme: { "--mv-color-callout-tip-border": "rgb(1, 2, 3)" } });
  await host.settle();
  assert.equal(await host.page.$eval(".cm-line.mv-callout-tip", (l) => getComputedStyle(l).borderLeftColor), "rgb(1, 2, 3)");
  await host.page.close();
});

test("highlights show in their colours as they are typed, the circle hidden off the caret's line", async () => {
  const host = await openHost();
  const text = "a ==plain== b ==\u{1F534}red== c ==\u{1F535}blue== `==code==`\n\nend";
  const end = text.length;
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: end, head: end } });
  await host.settle();
  const marks = () => host.page.$$eval(".cm-content .mv-highlight", (es) => es.map((e) =>
    [(e.className.match(/mv-highlight-(\w+)/) || [, ""])[1], e.textContent, getComputedStyle(e).backgroundColor]));
  const shown = await marks();
  assert.deepEqual(shown.map(([colour, words]) => [colour, words]), [["plain", "plain"], ["red", "red"], ["blue", "blue"]]);
  assert.equal(new Set(shown.map(([, , background]) => background)).size, 3, "each colour its own");
  await host.caretAt("n1", 3);
  assert.deepEqual((await marks()).map(([colour, words]) => [colour, words]),
    [["plain", "==plain=="], ["red", "==\u{1F534}red=="], ["blue", "==\u{1F535}blue=="]]);
  await host.page.close();
});

test("a pipe table is a grid while the caret is outside it and its text while inside", async () => {
  const host = await openHost();
  const table = "| Name | Qty | Note |\n| --- | ---: | :-: |\n| tea | 2 | a \\| b |\n| #cake | 10 | `x` |";
  const text = `Before\n\n${table}\n\nAfter`;
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: 0, head: 0 } });
  await host.settle();
  const grid = () => host.page.evaluate(() => {
    const t = document.querySelector(".cm-content table.mv-table");
    return t && Array.from(t.rows, (r) => Array.from(r.cells, (c) => [c.tagName, c.textContent, c.style.textAlign]));
  });
  assert.deepEqual(await grid(), [
    [["TH", "Name", ""], ["TH", "Qty", "right"], ["TH", "Note", "center"]],
    [["TD", "tea", ""], ["TD", "2", "right"], ["TD", "a | b", "center"]],
    [["TD", "#cake", ""], ["TD", "10", "right"], ["TD", "`x`", "center"]],
  ]);

  // A click on the grid puts the caret in; the table's lines show as text.
  await (await host.page.$("table.mv-table td")).click();
  await host.settle();
  assert.equal(await grid(), null);
  const lines = await host.page.$$eval(".cm-line", (ls) => ls.map((l) => l.textContent));
  assert.ok(lines.includes("| tea | 2 | a \\| b |"), lines.join("\n"));
  assert.equal((await host.inspect()).text, text);

  await host.caretAt("n1", text.length);
  assert.notEqual(await grid(), null);
  await host.send({ type: "setSettings", hideMarkdown: false });
  await host.settle();
  assert.equal(await grid(), null, "with every mark shown the table stays text");
  await host.page.close();
});

async function clickBox(host, index) {
  const boxes = await host.page.$$(".cm-content input.mv-todo-box");
  await boxes[index].click();
  await host.settle();
}

test("a to-do box ticks by editing its line; in a read-only note it changes nothing", async () => {
  const host = await openHost();
  const text = "Intro\n- [ ] buy\n- [x] milk";
  await loadNote(host, { noteId: "n1", text, revision: 4, selection: { anchor: 0, head: 0 } });
  await host.settle();
  await clickBox(host, 0);
  const tick = await host.waitFor((m) => m.type === "changes");
  assert.deepEqual(tick.changeSet, [9, [1, "x"], 16]);
  assert.equal(tick.baseRevision, 4);
  assert.equal((await host.inspect()).text, "Intro\n- [x] buy\n- [x] milk");
  assert.deepEqual((await drawn(host)).boxes, [[true, false], [true, false]]);

  const from = host.posted.length;
  await clickBox(host, 1);
  const untick = await host.waitFor((m) => m.type === "changes", { from });
  assert.deepEqual(untick.changeSet, [19, [1, " "], 6]);
  assert.equal(host.ofType("changes").length, 2, "one click posted more than one batch");

  // With autoSortTodos a done item moves below the open ones of its list, in the same batch.
  await host.send({ type: "setSettings", autoSortTodos: true });
  const list = "- [ ] a\n- [ ] b\n  - [ ] inner\n- [x] c\nafter";
  await loadNote(host, { noteId: "n3", text: list, revision: 1, selection: { anchor: 0, head: 0 } });
  await host.settle();
  const sortFrom = host.posted.length;
  await clickBox(host, 0);
  await host.waitFor((m) => m.type === "changes", { from: sortFrom });
  assert.equal((await host.inspect()).text, "- [ ] b\n- [x] a\n  - [ ] inner\n- [x] c\nafter");
  const secondFrom = host.posted.length;
  await clickBox(host, 3);
  await host.waitFor((m) => m.type === "changes", { from: secondFrom });
  assert.equal((await host.inspect()).text, "- [ ] b\n- [x] a\n  - [ ] inner\n- [ ] c\nafter");
  assert.equal(host.posted.slice(sortFrom).filter((m) => m.type === "changes").length, 2);
  await host.send({ type: "setSettings", autoSortTodos: false });

  await loadNote(host, { noteId: "n2", text, revision: 1, readOnly: true, selection: { anchor: 0, head: 0 } });
  await host.settle();
  const before = host.posted.length;
  assert.deepEqual((await drawn(host)).boxes, [[false, true], [true, true]]);
  await clickBox(host, 0);
  assert.equal((await host.inspect()).text, text);
  assert.deepEqual(host.posted.slice(before).filter((m) => m.type === "changes"), []);
  await host.page.close();
});

test("a note with headings, tags, a wiki link and to-dos, for a person to look at", async () => {
  const host = await openHost();
  const text = "---\nstatus: draft\n---\n# Weekly review\n## Plans\nWork on #work/x with #my tag# and *care*, " +
    "==marked==, ==\u{1F7E2}green== and ~underlined~ words, $e^{i\\pi} = -1$.\n" +
    "See [[Beta/Plans]] and [the site](https://example.com).\n\n| Item | Qty |\n| --- | ---: |\n| tea | 2 |\n\n- [ ] buy\n- [x] milk\n### Notes\n> [!tip] Keep it short\n> One line a day.\n";
  await host.send({ type: "tagIcons", icons: { "work/x": "folder" } });
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: text.length, head: text.length } });
  await host.settle();
  assert.deepEqual(await host.page.$$eval(".mv-tag", (es) => es.map((e) =>
    [e.dataset.tag, e.querySelector("img.mv-tag-icon")?.dataset.symbol ?? null, e.textContent])),
  [["work/x", "folder", "work/x"], ["my tag", null, "#my tag#"]], "the icon stands in for its tag's hash");
  const dir = process.env.KIVO_TEST_OUTPUT ?? path.join(process.cwd(), "output");
  mkdirSync(dir, { recursive: true });
  await host.page.screenshot({ path: path.join(dir, "markdown-view-light.png") });
  await host.send({ type: "setSettings", appearance: "dark" });
  await host.settle();
  await host.page.screenshot({ path: path.join(dir, "markdown-view-dark.png") });
  assert.deepEqual(host.ofType("error"), []);
  await host.page.close();
});

test("a tag with its icon is one unit that reads once and never breaks across lines", async () => {
  const host = await openSized({ width: 360 });
  // The tag at every place of a line, so that some fall where the line wraps.
  const lines = [];
  for (let n = 0; n < 24; n++) lines.push(`${"w".repeat(n)} words go here #work and #my tag# too`);
  const text = `${lines.join("\n")}\nend`;
  await host.send({ type: "tagIcons", icons: { work: "number", "my tag": "star" } });
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: text.length, head: text.length } });
  const chips = () => host.page.$$eval(".cm-content .mv-tag", (es) => es.map((e) => {
    const tops = new Set(Array.from(e.getClientRects(), (r) => Math.round(r.top)));
    const icon = e.querySelector("img.mv-tag-icon");
    return { tag: e.dataset.tag, text: e.textContent, rows: tops.size, icon: icon ? icon.dataset.symbol : null };
  }));
  const shown = await host.until(chips, (cs) => cs.length === 48 && cs.every((c) => c.icon));
  assert.equal(shown.length, 48);
  for (const chip of shown) {
    // The icon stands in for the "#" (a closed tag's last "#" hidden too): no "# #work".
    assert.deepEqual([chip.text, chip.icon], chip.tag === "work" ? ["work", "number"] : ["my tag", "star"]);
    assert.equal(chip.rows, 1, `a chip of ${chip.tag} is broken across lines`);
  }
  // The caret's line shows the closing "#" it is typed with; with every mark shown the tags read
  // as typed, with no icon.
  await host.caretAt("n1", text.indexOf("#my") + 2);
  assert.deepEqual((await chips()).slice(0, 2).map((c) => [c.text, c.icon]), [["work", "number"], ["my tag#", "star"]]);
  await host.send({ type: "setSettings", hideMarkdown: false });
  await host.settle();
  assert.deepEqual((await chips()).slice(0, 2).map((c) => [c.text, c.icon, c.rows]), [["#work", null, 1], ["#my tag#", null, 1]]);
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});

test("folding a heading tells the host its folds; a loadNote with them shows the section folded", async () => {
  const host = await openHost();
  const text = "# A\nbody of a\n# B\nbody of b";
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: 0, head: 0 } });
  await host.caretAt("n1", 1);
  await host.chord(["Control", "Shift"], "BracketLeft");
  const folded = await host.waitFor((m) => m.type === "foldState");
  assert.equal(folded.noteId, "n1");
  assert.equal(folded.folds.length, 1);
  assert.equal(folded.folds[0].line, 1);
  assert.match(folded.folds[0].hash, /^[0-9a-f]{8}$/);
  const lines = () => host.page.$$eval(".cm-line", (ls) => ls.map((l) => l.textContent));
  assert.ok(!(await lines()).includes("body of a"), "the section stayed open");

  // Typing elsewhere moves nothing folded: no new report.
  await host.caretAt("n1", text.length);
  await host.page.keyboard.type("!");
  await host.waitFor((m) => m.type === "changes");
  await host.settle();
  assert.equal(host.ofType("foldState").length, 1);

  // The host's folds come back without being reported again.
  const from = host.posted.length;
  await loadNote(host, { noteId: "n1", text, revision: 5, foldState: folded.folds });
  await host.settle();
  assert.deepEqual((await host.inspect()).folds, folded.folds);
  assert.ok(!(await lines()).includes("body of a"));
  assert.deepEqual(host.posted.slice(from).filter((m) => m.type === "foldState"), []);

  await host.caretAt("n1", 1);
  await host.chord(["Control", "Shift"], "BracketRight");
  const opened = await host.waitFor((m) => m.type === "foldState", { from });
  assert.deepEqual(opened.folds, []);
  assert.ok((await lines()).includes("body of a"));
  await host.page.close();
});

test("every caret move tells the host the formatting at the caret, once a frame", async () => {
  const host = await openHost();
  const text = "## Head *it*\n- [ ] task **bold**\n> [!note] n\n\n```\ncode\n```\n1. one ~~gone~~ ~lined~";
  await loadNote(host, { noteId: "n1", text, revision: 1 });
  const format = (active, inTodo, inCode, canIndent, headingLevel) =>
    ({ active: active.sort(), inTodo, inCode, canIndent, ...(headingLevel ? { headingLevel } : {}) });
  const cases = [
    ["it*", format(["italic", "heading"], false, false, false, 2)],
    ["old**", format(["bold", "todo", "bulletList"], true, false, true)],
    [" n", format(["quote", "callout"], false, false, false)],
    ["ode", format(["codeBlock"], false, true, false)],
    ["one", format(["orderedList"], false, false, true)],
    ["one ~~g", format(["orderedList", "strike"], false, false, true)],
    ["~~ ~li", format(["orderedList", "underline"], false, false, true)],
  ];
  const read = ({ type, noteId, active, ...rest }) => ({ noteId, ...format([...active], false, false, false), ...rest });
  for (const [at, expected] of cases) {
    const from = host.posted.length;
    await host.caretAt("n1", text.indexOf(at) + at.length - 1);
    const posted = await host.waitFor((m) => m.type === "formatState", { from });
    assert.deepEqual(read(posted), { noteId: "n1", ...expected }, at);
  }

  // Three moves in one frame: one report, for where the caret ended.
  await host.settle();
  const from = host.posted.length;
  await host.page.evaluate((offsets) => {
    for (const [i, at] of offsets.entries()) {
      window.__morvelin.deliver(`sel-${i}`, JSON.stringify({ type: "selectRange", noteId: "n1", anchor: at, head: at }));
    }
  }, [1, 20, text.indexOf("it*") + 1]);
  await host.waitFor((m) => m.type === "formatState", { from });
  await host.settle();
  const reports = host.posted.slice(from).filter((m) => m.type === "formatState");
  assert.equal(reports.length, 1);
  assert.deepEqual(read(reports[0]), { noteId: "n1", ...cases[0][1] });
  await host.page.close();
});

// Where a heading line's level mark is drawn, in page coordinates, or of its text.
function headingPoint(host, index, where) {
  return host.page.evaluate((index, where) => {
    const line = document.querySelectorAll(".cm-content .cm-line.mv-heading")[index];
    const box = line.getBoundingClientRect();
    const style = getComputedStyle(line);
    const start = box.left + parseFloat(style.paddingLeft);
    const mark = getComputedStyle(line, "::before");
    const markMiddle = box.top + parseFloat(style.paddingTop) + parseFloat(mark.marginTop) + parseFloat(mark.fontSize) / 2;
    return where === "mark" ? { x: start - 14, y: markMiddle } : { x: start + 4, y: markMiddle };
  }, index, where);
}

test("a click on a heading's level mark asks the host for its menu; the heading's text takes the caret", async () => {
  const host = await openHost();
  const text = "# A\nbody of a\n## B\nbody of b";
  await loadNote(host, { noteId: "n1", text, revision: 1, readOnly: true });
  await host.settle();

  const clickAt = async ({ x, y }) => {
    await host.page.mouse.click(x, y);
    await host.settle();
  };
  await clickAt(await headingPoint(host, 1, "mark"));
  const second = await host.waitFor((m) => m.type === "headingMenu");
  assert.equal(second.noteId, "n1");
  assert.equal(second.line, 3);
  assert.equal(second.level, 2);
  assert.equal(second.folded, false);
  assert.ok(second.menuId.length > 0);
  for (const key of ["x", "y", "width", "height"]) assert.equal(typeof second.rect[key], "number", key);
  assert.ok(second.rect.height > 0);

  // A folded section says so; every request has its own menu id.
  await host.caretAt("n1", 1);
  await host.chord(["Control", "Shift"], "BracketLeft");
  await host.waitFor((m) => m.type === "foldState");
  await host.settle();
  const from = host.posted.length;
  await clickAt(await headingPoint(host, 0, "mark"));
  const first = await host.waitFor((m) => m.type === "headingMenu", { from });
  assert.deepEqual([first.line, first.level, first.folded], [1, 1, true]);
  assert.notEqual(first.menuId, second.menuId);

  // The text of a heading is edited, not a menu; without level marks there is nothing to click.
  const count = () => host.ofType("headingMenu").length;
  await clickAt(await headingPoint(host, 0, "text"));
  assert.equal(count(), 2);
  await host.send({ type: "setSettings", showHeadingLevels: false });
  await host.settle();
  await clickAt(await headingPoint(host, 0, "mark"));
  assert.equal(count(), 2);
  assert.deepEqual(host.ofType("error"), []);
  await host.page.close();
});
