// The table and callout menus the page asks the host for.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";
import { cellOffset } from "../../editor/src/blockmenus.js";

const { opened: openHost } = browserForTests();

test("a cell's text begins after the pipe that opens it", () => {
  for (const [line, column, offset] of [["| a | b |", 0, 1], ["| a | b |", 1, 5], ["a | b", 1, 3],
    ["| a \\| c | b |", 1, 10], ["  | a | b |", 0, 3]]) {
    assert.equal(cellOffset(line, column), offset, `${line} @${column}`);
  }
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
