// Another note loaded over the one the user just edited: undo reaches only the edits of the note
// shown, and edits still on their way go to the host as batches of the note they were made in.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

async function idle(host) {
  await host.settle();
  await new Promise((resolve) => setTimeout(resolve, 100));
}

// Types a wiki link's start and takes the host's one suggestion with Return.
async function completeLink(host, keys, title) {
  const from = host.posted.length;
  await host.page.keyboard.type(keys);
  const request = await host.waitFor((m) => m.type === "requestCompletions", { from });
  await host.send({ type: "completionResults", requestId: request.requestId,
    items: [{ label: title, insert: title }] });
  await host.page.waitForSelector(".cm-tooltip-autocomplete li");
  // The list takes keys only a moment after it opened.
  await new Promise((resolve) => setTimeout(resolve, 150));
  await host.page.keyboard.press("Enter");
  await host.settle();
}

// Once made the next note "first noteAlp": the completion stayed in the undo history.
test("undo after a loadNote reaches only the new note's edits, from the keys and from the host", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "b", text: "second note", revision: 1 });
  await host.caretAt("b", 11);
  await completeLink(host, "[[Alp", "Alpha");
  assert.equal((await host.inspect()).text, "second note[[Alpha]]");

  for (const undo of [() => host.chord(["Control"], "z"), () => host.send({ type: "applyCommand", name: "undo" })]) {
    await loadNote(host, { noteId: "a", text: "first note", revision: 1 });
    await host.caretAt("a", 10);
    const from = host.posted.length;
    await undo();
    await idle(host);
    assert.equal((await host.inspect()).text, "first note");
    assert.deepEqual(host.posted.slice(from).filter((m) => m.type === "changes"), []);
  }

  await host.page.keyboard.type("!");
  await idle(host);
  const from = host.posted.length;
  await host.send({ type: "applyCommand", name: "undo" });
  await idle(host);
  assert.equal((await host.inspect()).text, "first note");
  await host.send({ type: "applyCommand", name: "redo" });
  await idle(host);
  assert.equal((await host.inspect()).text, "first note!");
  const sets = host.posted.slice(from).filter((m) => m.type === "changes").map((m) => [m.noteId, m.changeSet]);
  assert.deepEqual(sets, [["a", [10, [1]]], ["a", [10, [0, "!"]]]]);
  await host.page.close();
});

test("edits on their way when another note loads go on to the host as that note's batches", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "draft", revision: 4 });
  await host.caretAt("n1", 5);
  host.changesMode = "manual";
  const from = host.posted.length;
  await host.page.keyboard.type(" more");
  await host.settle();
  let loaded = false;
  const loading = loadNote(host, { noteId: "n2", text: "other", revision: 1 }).then(() => { loaded = true; });
  // The host takes every batch it is sent until the next note is shown.
  while (!loaded) {
    if (host.held.length) host.answerNext({ status: "acked", revision: host.held[0].message.baseRevision + 1 });
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  await loading;
  const batches = host.posted.slice(from).filter((m) => m.type === "changes");
  assert.ok(batches.length >= 2, "the first key goes alone, the rest after its answer");
  assert.deepEqual(batches.map((m) => [m.noteId, m.baseRevision]), batches.map((m, i) => ["n1", 4 + i]));
  assert.deepEqual(host.ofType("recoveryText"), [], "nothing was handed over");
  const state = await host.inspect();
  assert.equal(state.noteId, "n2");
  assert.equal(state.text, "other");
  await host.page.close();
});

// The same note loaded again while edits are refused on their way (the note was shown again
// before the page had sent them): the page hands its text over, and when the host takes it as
// this page's edit the page keeps it, and its caret, at the host's new revision instead of the
// older text the load brought.
test("a load older than the typing the host took as the page's edit keeps that typing", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "draft", revision: 4 });
  await host.caretAt("n1", 5);
  host.changesMode = "needsFullText";
  host.recoveryMode = (message) => ({ status: "acked", revision: message.baseRevision + 1 });
  await host.page.keyboard.type(" more");
  await host.settle();
  await loadNote(host, { noteId: "n1", text: "draft", revision: 4, selection: { anchor: 0, head: 0 } });
  const [recovery] = host.ofType("recoveryText");
  assert.deepEqual([recovery.baseRevision, recovery.text], [4, "draft more"]);
  let state = await host.inspect();
  assert.deepEqual([state.text, state.revision, state.halted], ["draft more", 5, false]);
  assert.deepEqual(state.selection, { anchor: 10, head: 10 });

  host.changesMode = "acked";
  const from = host.posted.length;
  await host.page.keyboard.type("!");
  const batch = await host.waitFor((m) => m.type === "changes", { from });
  assert.deepEqual([batch.baseRevision, batch.changeSet], [5, [10, [0, "!"]]]);

  // Stored the old way (acked at its own base), the load's text stands.
  host.changesMode = "needsFullText";
  host.recoveryMode = (message) => ({ status: "acked", revision: message.baseRevision });
  await host.page.keyboard.type("?");
  await host.settle();
  await loadNote(host, { noteId: "n1", text: "draft more!", revision: 6 });
  state = await host.inspect();
  assert.deepEqual([state.text, state.revision], ["draft more!", 6]);
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});
