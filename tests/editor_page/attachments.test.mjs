// Attachments on the page: links drawn as images, PDF previews and chips; dropped and pasted
// files sent as base-64 within the limits, their links inserted where they landed; attachment
// links carried by copy, cut and paste; the host's insertText and replaceRange.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";
import { attachmentLinks, formatSize, maxDropBytes, maxFileBytes } from "../../editor/src/attachments.js";

const { opened: openHost } = browserForTests();

test("attachment links are the note's own files, with their options", () => {
  const text = [
    "![](photo%201.png) and [x](https://example.com/a.png)",
    '[paper.pdf](paper.pdf)<!-- {"preview":"false","embed":"true"} -->',
    "[notes](<my notes.txt>) [up](../secret.txt) [anchor](#part)",
  ].join("\n");
  const links = attachmentLinks(text).map(({ filename, image, options, source }) => [filename, image, options, source]);
  assert.deepEqual(links, [
    ["photo 1.png", true, {}, "![](photo%201.png)"],
    ["paper.pdf", false, { preview: "false", embed: "true" }, '[paper.pdf](paper.pdf)<!-- {"preview":"false","embed":"true"} -->'],
    ["my notes.txt", false, {}, "[notes](<my notes.txt>)"],
  ]);
  assert.equal(maxFileBytes, 52_428_800);
  assert.equal(maxDropBytes, 104_857_600);
  assert.deepEqual([0, 999, 1500, 52_428_800].map(formatSize), ["0 bytes", "999 bytes", "1.5 KB", "52 MB"]);
});

function drawn(host) {
  return host.page.evaluate(() => Array.from(document.querySelectorAll(".cm-content [data-attachment]"), (e) => [
    e.className, e.dataset.attachment, e.getAttribute("src") ?? e.querySelector("img")?.getAttribute("src") ?? "",
  ]));
}

test("links are drawn as images, PDF previews or chips away from the caret's line", async () => {
  const host = await openHost();
  const text = [
    "Top line",
    "![](photo%201.png)",
    "[paper.pdf](paper.pdf)<!-- {\"preview\":\"true\",\"embed\":\"true\"} -->",
    "[hidden.pdf](hidden.pdf)<!-- {\"preview\":\"false\"} -->",
    "[data.csv](data.csv)<!-- {\"embed\":\"true\"} -->",
  ].join("\n");
  await loadNote(host, { noteId: "n 1", text });
  await host.caretAt("n 1", 0);
  // The stub serves no asset: chips lose their icons, and a PDF without a preview image is shown
  // as a chip.
  await host.page.waitForFunction(() => document.querySelector('[data-attachment="paper.pdf"]')?.className === "mv-attachment-chip" &&
    !document.querySelector(".mv-attachment-icon"));
  assert.deepEqual(await drawn(host), [
    ["mv-attachment-image", "photo 1.png", "morvelin-asset://attachment/n%201/photo%201.png"],
    ["mv-attachment-chip", "paper.pdf", ""],
    ["mv-attachment-chip", "hidden.pdf", ""],
    ["mv-attachment-chip", "data.csv", ""],
  ]);
  assert.deepEqual(await host.page.evaluate(() => Array.from(document.querySelectorAll(".mv-attachment-chip"), (c) => c.textContent)),
    ["paper.pdf", "hidden.pdf", "data.csv"]);
  // On the caret's line the link is text to edit.
  await host.caretAt("n 1", text.indexOf("![]") + 2);
  assert.deepEqual((await drawn(host)).map((d) => d[1]), ["paper.pdf", "hidden.pdf", "data.csv"]);

  // A click previews, a context click asks for the menu with the link's range and text.
  await host.caretAt("n 1", 0);
  const from = text.indexOf("[data.csv]");
  const source = '[data.csv](data.csv)<!-- {"embed":"true"} -->';
  await host.page.click('[data-attachment="data.csv"]');
  await host.page.click('[data-attachment="data.csv"]', { button: "right" });
  const tap = await host.waitFor((m) => m.type === "attachmentTap");
  const menu = await host.waitFor((m) => m.type === "attachmentMenu");
  for (const message of [tap, menu]) {
    assert.deepEqual(message, { type: message.type, noteId: "n 1", filename: "data.csv", from, to: from + source.length, source });
  }
  assert.deepEqual(host.pageErrors, []);
});

// Drops files on the editor the way the desktop does, at the start of line `line`.
function dropFiles(host, files, line) {
  return host.page.evaluate(async (files, line) => {
    const transfer = new DataTransfer();
    for (const { name, text, size } of files) {
      transfer.items.add(new File([size ? new Uint8Array(size) : text], name));
    }
    const target = document.querySelectorAll(".cm-content .cm-line")[line];
    const box = target.getBoundingClientRect();
    target.dispatchEvent(new DragEvent("drop", {
      dataTransfer: transfer, clientX: box.left + 1, clientY: box.top + box.height / 2, bubbles: true, cancelable: true,
    }));
  }, files, line);
}

test("dropped files go to the host as base-64 and their links land where they were dropped", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "first\nsecond\n" });
  await dropFiles(host, [{ name: "a.png", text: "AAA" }, { name: "b.pdf", text: "%PDF" }], 1);
  const insert = await host.waitFor((m) => m.type === "insertAttachments");
  assert.deepEqual(insert.items, [
    { filename: "a.png", dataBase64: Buffer.from("AAA").toString("base64") },
    { filename: "b.pdf", dataBase64: Buffer.from("%PDF").toString("base64") },
  ]);
  assert.equal(insert.noteId, "n1");
  assert.ok(insert.insertId);

  // The user types at the top before the host answers: the links still land on line two.
  await host.caretAt("n1", 0);
  await host.page.keyboard.type("0 ");
  await host.send({ type: "applyCommand", name: "insertText", args: { text: "![](a.png)\n[b.pdf](b.pdf)", insertId: insert.insertId } });
  assert.equal((await host.inspect()).text, "0 first\n![](a.png)\n[b.pdf](b.pdf)second\n");
  // A second answer for the same drop, and one for a drop of another document, insert nothing.
  await host.send({ type: "applyCommand", name: "insertText", args: { text: "again", insertId: insert.insertId } });
  await host.send({ type: "applyCommand", name: "insertText", args: { text: "stale", insertId: "unknown" } });
  assert.equal((await host.inspect()).text, "0 first\n![](a.png)\n[b.pdf](b.pdf)second\n");
  assert.deepEqual(host.pageErrors, []);
});

test("files over the limits are refused by the page and never sent", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "x\n" });
  const cases = [
    [[{ name: "x.mov", size: 60 * 1024 * 1024 }, { name: "ok.png", text: "1" }], ["x.mov"]],
    [[{ name: "a.bin", size: 50 * 1024 * 1024 }, { name: "b.bin", size: 50 * 1024 * 1024 }, { name: "c.bin", size: 10 }], ["a.bin", "b.bin", "c.bin"]],
  ];
  for (const [files, refused] of cases) {
    const from = host.posted.length;
    await dropFiles(host, files, 0);
    const message = await host.waitFor((m) => m.type === "attachmentsRefused", { from, timeout: 20000 });
    assert.deepEqual(message, { type: "attachmentsRefused", noteId: "n1", filenames: refused, reason: "tooLarge" });
  }
  // Exactly at the limit passes.
  const from = host.posted.length;
  await dropFiles(host, [{ name: "limit.bin", size: 52_428_800 }], 0);
  await host.waitFor((m) => m.type === "insertAttachments", { from, timeout: 20000 });
  assert.equal(host.ofType("insertAttachments").length, 1);
  // A read-only note takes no drop.
  await loadNote(host, { noteId: "n2", text: "fixed\n", readOnly: true });
  const before = host.posted.length;
  await dropFiles(host, [{ name: "small.png", text: "1" }], 0);
  await host.settle();
  assert.equal(host.posted.slice(before).filter((m) => m.type.includes("ttachments")).length, 0);
});

// Dispatches one clipboard event carrying `data` (type -> text) and returns what it left there.
function clipboardEvent(host, type, data = {}) {
  return host.page.evaluate((type, data) => {
    const transfer = new DataTransfer();
    for (const [key, value] of Object.entries(data)) transfer.setData(key, value);
    const event = new ClipboardEvent(type, { clipboardData: transfer, bubbles: true, cancelable: true });
    document.querySelector(".cm-content").dispatchEvent(event);
    return Object.fromEntries(transfer.types.map((t) => [t, transfer.getData(t)]));
  }, type, data);
}

test("copied and cut attachment links carry their note, and pasting them asks the host for copies", async () => {
  const host = await openHost();
  const link = "![](pic.png)";
  const text = `a ${link} b ${link}\n`;
  await loadNote(host, { noteId: "src", text });
  await host.send({ type: "focus" });
  await host.send({ type: "selectRange", noteId: "src", anchor: 2, head: text.length - 1 });
  const copied = await clipboardEvent(host, "copy");
  const selected = text.slice(2, -1);
  assert.deepEqual(copied, { "text/plain": selected, "application/x-kivo-note": JSON.stringify({ noteId: "src", text: selected }) });

  const cut = await clipboardEvent(host, "cut");
  assert.deepEqual(cut["text/plain"], selected);
  assert.equal((await host.inspect()).text, "a \n");
  const held = await host.waitFor((m) => m.type === "cutAttachments");
  assert.deepEqual(held, { type: "cutAttachments", noteId: "src", filenames: ["pic.png"] });

  await loadNote(host, { noteId: "dst", text: "start\n" });
  await host.send({ type: "focus" });
  await host.send({ type: "selectRange", noteId: "dst", anchor: 5, head: 5 });
  await clipboardEvent(host, "paste", copied);
  const paste = await host.waitFor((m) => m.type === "pasteAttachments");
  assert.deepEqual(paste.items, [
    { from: 0, to: link.length, filename: "pic.png" },
    { from: link.length + 3, to: 2 * link.length + 3, filename: "pic.png" },
  ]);
  assert.equal(paste.sourceNoteId, "src");
  assert.equal(paste.text, selected);
  // Nothing is inserted until the host answers with the links to the copies.
  assert.equal((await host.inspect()).text, "start\n");
  await host.send({ type: "applyCommand", name: "insertText", args: { text: "[copy]", insertId: paste.insertId } });
  assert.equal((await host.inspect()).text, "start[copy]\n");

  // Text without attachment links pastes as the editor always does.
  const before = host.posted.length;
  await clipboardEvent(host, "paste", { "text/plain": "plain" });
  assert.equal(host.posted.slice(before).filter((m) => m.type === "pasteAttachments").length, 0);
});

test("replaceRange changes the link only while the page holds the text the host expects", async () => {
  const host = await openHost();
  const text = "see [paper.pdf](paper.pdf) here\n";
  await loadNote(host, { noteId: "n1", text });
  const from = 4;
  const source = "[paper.pdf](paper.pdf)";
  await host.send({ type: "applyCommand", name: "replaceRange", args: { from, to: from + source.length, expect: source, text: "[new name.pdf](new%20name.pdf)" } });
  assert.equal((await host.inspect()).text, "see [new name.pdf](new%20name.pdf) here\n");
  await assert.rejects(
    host.send({ type: "applyCommand", name: "replaceRange", args: { from, to: from + source.length, expect: source, text: "" } }),
    /replaceRange: the text at 4\.\.26 is not the expected text/,
  );
  assert.equal((await host.inspect()).text, "see [new name.pdf](new%20name.pdf) here\n");
});
