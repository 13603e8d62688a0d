// Typing reaches the host as change batches, one at a time, on the revision the host gave.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { StubHost, launchBrowser, loadNote } from "./stub_host.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openHost() {
  const host = await StubHost.open(browser);
  await host.load();
  return host;
}

test("the page announces itself first, then reports typing on the loaded revision", async () => {
  const host = await openHost();
  assert.deepEqual(host.posted[0], { type: "ready", version: 5 });

  await loadNote(host, { noteId: "n1", text: "Hello", revision: 3 });
  await host.caretAt("n1", 5);
  const from = host.posted.length;
  await host.page.keyboard.type("!");
  const first = await host.waitFor((m) => m.type === "changes", { from });
  assert.equal(first.noteId, "n1");
  assert.equal(first.baseRevision, 3);
  assert.deepEqual(first.changeSet, [5, [0, "!"]]);
  assert.equal(typeof first.txId, "string");

  // Acked 4: the next batch builds on 4 and carries a new batch id.
  const next = host.posted.length;
  await host.page.keyboard.type("?");
  const second = await host.waitFor((m) => m.type === "changes", { from: next });
  assert.equal(second.baseRevision, 4);
  assert.deepEqual(second.changeSet, [6, [0, "?"]]);
  assert.notEqual(second.txId, first.txId);
  assert.equal((await host.inspect()).text, "Hello!?");
  await host.page.close();
});

test("a batch waits for the answer to the one before; edits typed meanwhile go in one batch", async () => {
  const host = await openHost();
  host.changesMode = "manual";
  await loadNote(host, { noteId: "n1", text: "Hello", revision: 3 });
  await host.caretAt("n1", 5);
  await host.page.keyboard.type("a");
  await host.waitFor((m) => m.type === "changes");
  await host.page.keyboard.type("bc");
  await host.settle();
  assert.equal(host.ofType("changes").length, 1, "a second batch went out before the first was answered");

  host.answerNext({ status: "acked", revision: 9 });
  const second = await host.waitFor((m) => m.type === "changes" && m.baseRevision === 9);
  assert.deepEqual(second.changeSet, [6, [0, "bc"]]);
  host.answerNext({ status: "duplicate", revision: 10 });
  await host.settle();
  await host.page.keyboard.type("d");
  const third = await host.waitFor((m) => m.type === "changes" && m.baseRevision === 10);
  assert.deepEqual(third.changeSet, [8, [0, "d"]]);
  await host.page.close();
});

test("after needsFullText the page keeps its text and reports nothing until a new loadNote", async () => {
  const host = await openHost();
  host.changesMode = "needsFullText";
  await loadNote(host, { noteId: "n1", text: "Hello", revision: 3 });
  await host.caretAt("n1", 5);
  await host.page.keyboard.type("x");
  await host.waitFor((m) => m.type === "changes");
  await host.settle();
  const refusedAt = host.posted.length;
  await host.page.keyboard.type("yz");
  await host.page.keyboard.press("ArrowLeft");
  await host.settle();
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(host.posted.slice(refusedAt), [], "the page went on reporting a refused note");
  assert.equal((await host.inspect()).text, "Hellox" + "yz");

  // The host's loadNote: the unsaved text is handed over first, then the new text is shown and
  // reported again.
  host.changesMode = "acked";
  await loadNote(host, { noteId: "n1", text: "Hello from the host", revision: 10 });
  const recovery = host.ofType("recoveryText")[0];
  assert.deepEqual(recovery, { type: "recoveryText", noteId: "n1", baseRevision: 3, text: "Helloxyz" });
  assert.equal((await host.inspect()).text, "Hello from the host");
  await host.caretAt("n1", 0);
  const from = host.posted.length;
  await host.page.keyboard.type(">");
  const batch = await host.waitFor((m) => m.type === "changes", { from });
  assert.equal(batch.baseRevision, 10);
  assert.deepEqual(batch.changeSet, [[0, ">"], 19]);
  await host.page.close();
});
