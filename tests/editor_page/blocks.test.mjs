// Math typeset with KaTeX, the table and callout menus the page asks the host for, and one note
// of every kind the page draws, for a person to look at.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";
import { lineMath } from "../../editor/src/math.js";
import { cellOffset } from "../../editor/src/blockmenus.js";

const { opened: openHost } = browserForTests();

test("math spans are found as the note parser finds them", () => {
  const cases = [
    ["$x$", [["x", false]]],
    ["a $x^2$ b $y$", [["x^2", false], ["y", false]]],
    ["$ x$", []],
    ["$x $", []],
    ["$a$1", []],
    ["$5 and $6", []],
    ["\\$x$", []],
    ["$$x$$", [["x", true]]],
    ["$$$$ then $$y$$", []],
    ["costs $", []],
    ["$x\\$ y$", [["x\\$ y", false]]],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(lineMath(text).map((s) => [s.content, s.display]), expected, text);
  }
  assert.deepEqual(lineMath("a $x$").map((s) => [s.from, s.to]), [[2, 5]]);
});

test("a cell's text begins after the pipe that opens it", () => {
  for (const [line, column, offset] of [["| a | b |", 0, 1], ["| a | b |", 1, 5], ["a | b", 1, 3],
    ["| a \\| c | b |", 1, 10], ["  | a | b |", 0, 3]]) {
    assert.equal(cellOffset(line, column), offset, `${line} @${column}`);
  }
});

const mathNote = "Inline $x^2$ and $\\frac{a}{b}$.\nDisplay $$\\sum_i i$$ here.\n$$\nE = mc^2\n$$\n" +
  "Bad $\\badmacro$ and `$code$` and $5 and $6.\nend";

function math(host) {
  return host.page.evaluate(() => ({
    typeset: Array.from(document.querySelectorAll(".cm-content .mv-math:not(.mv-math-error)"),
      (e) => [e.tagName, e.classList.contains("mv-math-display"), e.querySelector("annotation")?.textContent ?? ""]),
    errors: Array.from(document.querySelectorAll(".cm-content .mv-math-error"), (e) => e.textContent),
    sources: Array.from(document.querySelectorAll(".cm-content .mv-math-source"), (e) => e.textContent),
    blockSource: document.querySelectorAll(".cm-content .mv-math-block-source").length,
  }));
}

test("math is typeset off the caret's line; bad TeX shows its source marked, never an error", async () => {
  const host = await openHost();
  const end = mathNote.length;
  await loadNote(host, { noteId: "n1", text: mathNote, revision: 1, selection: { anchor: end, head: end } });
  await host.settle();
  let view = await math(host);
  assert.deepEqual(view.typeset, [
    ["SPAN", false, "x^2"], ["SPAN", false, "\\frac{a}{b}"], ["SPAN", true, "\\sum_i i"], ["DIV", true, "E = mc^2"],
  ]);
  assert.deepEqual(view.errors, ["$\\badmacro$"]);
  assert.equal(await host.page.$eval(".mv-math-error", (e) => getComputedStyle(e).textDecorationLine), "underline");
  // KaTeX's own style sheet and fonts come from the page's folder.
  const fonts = await host.page.evaluate(async () => {
    await document.fonts.ready;
    return Array.from(document.fonts).filter((f) => f.family.startsWith("KaTeX") && f.status === "loaded").length;
  });
  assert.ok(fonts > 0, "no KaTeX font was loaded");
  const lines = await host.page.$$eval(".cm-line", (ls) => ls.map((l) => l.textContent));
  assert.ok(lines.some((l) => l.includes("`$code$`") || l.includes("$code$")), "math inside code was typeset");
  assert.ok(lines.some((l) => l.includes("$5 and $6")), lines.join("\n"));

  // The caret's line shows its TeX; inside a block the block shows its lines.
  await host.caretAt("n1", 3);
  view = await math(host);
  assert.deepEqual(view.sources, ["$x^2$", "$\\frac{a}{b}$"]);
  assert.equal(view.typeset.length, 2);
  await host.caretAt("n1", mathNote.indexOf("E = mc"));
  view = await math(host);
  assert.equal(view.blockSource, 3);
  assert.equal(view.typeset.length, 3);

  // With every mark shown, nothing is typeset.
  await host.send({ type: "setSettings", hideMarkdown: false });
  await host.caretAt("n1", end);
  view = await math(host);
  assert.deepEqual(view.typeset, []);
  assert.deepEqual(view.errors, []);
  assert.deepEqual(view.sources, ["$x^2$", "$\\frac{a}{b}$", "$$\\sum_i i$$", "$\\badmacro$"]);
  assert.equal(view.blockSource, 3);

  // Tags are read around math as the note parser reads them.
  const tagged = "Pay $5 for #food and $6\nSee $#x$ and $y$ #after";
  await loadNote(host, { noteId: "n2", text: tagged, revision: 1, selection: { anchor: 0, head: 0 } });
  await host.settle();
  assert.deepEqual(await host.page.$$eval(".cm-content .mv-tag", (es) => es.map((e) => e.dataset.tag)),
    ["food", "after"]);
  assert.deepEqual(host.ofType("error"), []);
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});

const table = "| Name | Qty | Note |\n| --- | ---: | --- |\n| tea | 2 | hot |\n| cake | 10 | sweet |";

test("a right click on a table asks for its menu; its commands act on that table", async () => {
  const host = await openHost();
  const text = `Top\n\n${table}\n\n> [!warning] careful\n> body\n\nEnd`;
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: 0, head: 0 } });
  await host.send({ type: "focus" });
  await host.settle();

  // The drawn grid: the cell's row (the delimiter line not counted) and column.
  const cells = await host.page.$$(".cm-content table.mv-table td");
  await cells[4].click({ button: "right" });
  const drawnMenu = await host.waitFor((m) => m.type === "tableMenu");
  assert.deepEqual([drawnMenu.noteId, drawnMenu.row, drawnMenu.column, drawnMenu.rows, drawnMenu.columns],
    ["n1", 2, 1, 3, 3]);
  const box = await cells[4].boundingBox();
  assert.ok(Math.abs(drawnMenu.rect.x - box.x) < 1 && Math.abs(drawnMenu.rect.y - box.y) < 1, JSON.stringify(drawnMenu.rect));
  assert.ok(await host.page.$("table.mv-table"), "a right click opened the table's text");

  // The caret moves away; the command still finds the table cell the menu was opened on.
  await host.caretAt("n1", text.length);
  await host.send({ type: "applyCommand", name: "tableMoveRow", args: { direction: "up", menuId: drawnMenu.menuId } });
  await host.settle();
  assert.equal((await host.inspect()).text, text.replace("| tea | 2 | hot |\n| cake | 10 | sweet |",
    "| cake | 10 | sweet |\n| tea | 2 | hot |"));

  // The moved row took the caret into the table; off it again, the grid is back.
  await host.caretAt("n1", text.length);
  const from = host.posted.length;
  const header = await host.page.$(".cm-content table.mv-table th");
  await header.click({ button: "right" });
  const headMenu = await host.waitFor((m) => m.type === "tableMenu", { from });
  assert.deepEqual([headMenu.row, headMenu.column, headMenu.rows], [0, 0, 3]);
  await host.send({ type: "applyCommand", name: "copyTable", args: { format: "csv", menuId: headMenu.menuId } });
  const copied = await host.waitFor((m) => m.type === "copyText", { from });
  assert.equal(copied.text, "Name,Qty,Note\r\ncake,10,sweet\r\ntea,2,hot");

  // The callout: its type, and setCalloutType with its menu id changes that callout.
  const calloutLine = await host.page.$(".cm-line.mv-callout-first");
  await calloutLine.click({ button: "right" });
  const callout = await host.waitFor((m) => m.type === "calloutMenu", { from });
  assert.equal(callout.calloutType, "warning");
  await host.caretAt("n1", 0);
  await host.send({ type: "applyCommand", name: "setCalloutType", args: { type: "tip", menuId: callout.menuId } });
  await host.settle();
  assert.ok((await host.inspect()).text.includes("> [!tip] careful"));

  // A right click on plain text keeps the usual menu: no request.
  const count = host.posted.length;
  await (await host.page.$(".cm-line")).click({ button: "right" });
  await host.settle();
  assert.deepEqual(host.posted.slice(count).filter((m) => /Menu$/.test(m.type)), []);
  assert.deepEqual(host.ofType("error"), []);
  await host.page.close();
});

test("a right click in a table's text asks for the cell under the pointer", async () => {
  const host = await openHost();
  const text = `Top\n${table}`;
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: text.length, head: text.length } });
  await host.send({ type: "focus" });
  await host.settle();
  const line = (await host.page.$$(".cm-line"))[2];
  assert.equal(await line.evaluate((l) => l.textContent), "| --- | ---: | --- |");
  await line.click({ button: "right" });
  const menu = await host.waitFor((m) => m.type === "tableMenu");
  assert.equal(menu.row, 0, "the delimiter line belongs to the header");
  assert.equal(menu.rows, 3);
  await host.page.close();
});

const everyKind = "# A\nTagged #work/x and [[Beta/Plans]]\n- [ ] buy\n\n| a | b | c |\n| - | - | - |\n| 1 | 2 | 3 |\n" +
  "| 4 | 5 | 6 |\n\n> [!tip] t\n\nSquare $x^2$ and $\\badmacro$\n\nEnd";

function kinds(host) {
  return host.page.evaluate(() => {
    const one = (selector) => document.querySelectorAll(`.cm-content ${selector}`).length;
    return {
      heading: one(".cm-line.mv-heading-1"),
      tag: Array.from(document.querySelectorAll(".cm-content .mv-tag"), (e) => e.dataset.tag),
      wiki: Array.from(document.querySelectorAll(".cm-content .mv-wikilink"), (e) => e.dataset.target),
      todo: one("input.mv-todo-box"),
      table: Array.from(document.querySelectorAll(".cm-content table.mv-table"), (t) => [t.rows.length, t.rows[0].cells.length]),
      callout: one(".cm-line.mv-callout-tip"),
      math: one(".mv-math:not(.mv-math-error) .katex"),
      badMath: Array.from(document.querySelectorAll(".cm-content .mv-math-error"), (e) => e.textContent),
      lines: Array.from(document.querySelectorAll(".cm-content .cm-line"), (l) => l.textContent),
    };
  });
}

test("a note of every kind is drawn as it reads, ticks, opens its tag and folds, for a person to look at", async () => {
  const host = await openHost();
  const end = everyKind.length;
  await host.send({ type: "tagIcons", icons: { "work/x": "folder" } });
  await loadNote(host, { noteId: "n1", text: everyKind, revision: 3, selection: { anchor: end, head: end } });
  await host.settle();
  const view = await kinds(host);
  assert.deepEqual({ ...view, lines: undefined }, {
    heading: 1, tag: ["work/x"], wiki: ["Beta/Plans"], todo: 1, table: [[3, 3]], callout: 1, math: 1,
    badMath: ["$\\badmacro$"], lines: undefined,
  });
  const dir = process.env.KIVO_TEST_OUTPUT ?? path.join(process.cwd(), "output");
  mkdirSync(dir, { recursive: true });
  await host.page.screenshot({ path: path.join(dir, "every-kind-light.png") });
  await host.send({ type: "setSettings", appearance: "dark" });
  await host.settle();
  await host.page.screenshot({ path: path.join(dir, "every-kind-dark.png") });
  await host.send({ type: "setSettings", appearance: "light" });

  // The tag opens its tag; the box ticks its line in one batch.
  await (await host.page.$(".cm-content .mv-tag")).click();
  const open = await host.waitFor((m) => m.type === "openLink");
  assert.deepEqual([open.kind, open.target], ["tag", "work/x"]);
  await (await host.page.$(".cm-content input.mv-todo-box")).click();
  const tick = await host.waitFor((m) => m.type === "changes");
  await host.settle();
  assert.equal(host.ofType("changes").length, 1);
  assert.equal(tick.baseRevision, 3);
  assert.equal((await host.inspect()).text, everyKind.replace("- [ ] buy", "- [x] buy"));

  // Folding "# A" reports one fold; loading the text again with it shows it folded.
  await host.caretAt("n1", 1);
  await host.chord(["Control", "Shift"], "BracketLeft");
  const folded = await host.waitFor((m) => m.type === "foldState");
  assert.equal(folded.folds.length, 1);
  const text = (await host.inspect()).text;
  await loadNote(host, { noteId: "n1", text, revision: 9, foldState: folded.folds, selection: { anchor: 0, head: 0 } });
  await host.settle();
  assert.deepEqual((await host.inspect()).folds, folded.folds);
  assert.ok(!(await kinds(host)).lines.some((l) => l.includes("Beta/Plans")), "the section stayed open");

  // With hideMarkdown off every mark shows.
  await loadNote(host, { noteId: "n2", text: everyKind, revision: 1, selection: { anchor: end, head: end } });
  await host.send({ type: "setSettings", hideMarkdown: false });
  await host.settle();
  const marked = await kinds(host);
  assert.deepEqual(marked.lines, everyKind.split("\n"));
  assert.deepEqual(marked.table, []);
  assert.equal(marked.math, 0);
  assert.deepEqual(host.ofType("error"), []);
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});
