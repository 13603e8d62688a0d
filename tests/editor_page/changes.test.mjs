// Typing reaches the host as change batches, in order, each on the revision the one before leads to.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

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

test("edits typed while batches are unanswered leave in one batch a tenth of a second, each on the revision the one before leads to", async () => {
  const host = await openHost();
  host.changesMode = "manual";
  await loadNote(host, { noteId: "n1", text: "Hello", revision: 3 });
  await host.caretAt("n1", 5);
  await host.page.keyboard.type("a");
  await host.waitFor((m) => m.type === "changes");
  const sentAt = Date.now();
  await host.page.keyboard.type("bc");
  // Not answered yet, and still the keys go on: in one batch, not one each, after the interval.
  const second = await host.waitFor((m) => m.type === "changes" && m.baseRevision === 4);
  assert.ok(Date.now() - sentAt >= 60, "the next batch did not wait for the interval");
  assert.deepEqual(second.changeSet, [6, [0, "bc"]]);
  await host.settle();
  assert.equal(host.ofType("changes").length, 2);

  host.answerNext({ status: "acked", revision: 4 });
  host.answerNext({ status: "duplicate", revision: 5 });
  await host.settle();
  await host.page.keyboard.type("d");
  const third = await host.waitFor((m) => m.type === "changes" && m.baseRevision === 5);
  assert.deepEqual(third.changeSet, [8, [0, "d"]]);
  host.answerNext({ status: "acked", revision: 6 });
  await host.settle();
  const state = await host.inspect();
  assert.equal(state.revision, 6);
  assert.equal(state.text, "Helloabcd");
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
