// The page's answers to the host: checksums, freezing before close, and handing over text the
// host never acknowledged.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

function sha256sum(text) {
  return execFileSync("sha256sum", { input: Buffer.from(text, "utf8"), encoding: "utf8" }).split(" ")[0];
}

async function typeAtEnd(host, noteId, text) {
  const length = (await host.inspect()).text.length;
  await host.caretAt(noteId, length);
  await host.page.keyboard.type(text);
  await host.settle();
}

test("requestChecksum answers the SHA-256 of the UTF-8 text under the same request id", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "Gr\u00fc\u00dfe \u{1F600}\r\nzweite Zeile", revision: 1 });
  await typeAtEnd(host, "n1", " \u00e9t\u00e9");
  await host.send({ type: "requestChecksum", requestId: "sum-1" });
  const answer = await host.waitFor((m) => m.type === "checksum");
  const text = (await host.inspect()).text;
  assert.equal(text, "Gr\u00fc\u00dfe \u{1F600}\r\nzweite Zeile \u00e9t\u00e9");
  assert.deepEqual(answer, { type: "checksum", requestId: "sum-1", noteId: "n1", sha256: sha256sum(text) });
  await host.page.close();
});

test("freezeForClose answers after every batch is acknowledged and holds edits until unfreeze", async () => {
  const host = await openHost();
  host.changesMode = "manual";
  await loadNote(host, { noteId: "n1", text: "close me", revision: 2 });
  await typeAtEnd(host, "n1", "!");
  await host.waitFor((m) => m.type === "changes");

  await host.send({ type: "freezeForClose", requestId: "f1", noteId: "n1" });
  await host.settle();
  assert.deepEqual(host.ofType("frozenForClose"), [], "answered before the batch in flight");
  const txId = host.ofType("changes")[0].txId;
  host.answerNext({ status: "acked", revision: 3 });
  const frozen = await host.waitFor((m) => m.type === "frozenForClose");
  assert.deepEqual(frozen, {
    type: "frozenForClose", requestId: "f1", noteId: "n1", ok: true, editedSinceLoad: true,
    sha256: sha256sum("close me!"), lastAckedTxId: txId,
  });

  await host.page.focus(".cm-content");
  await host.page.keyboard.type("more");
  await host.page.keyboard.press("Backspace");
  await host.settle();
  assert.equal((await host.inspect()).text, "close me!", "a frozen page took typing");
  assert.equal(host.ofType("changes").length, 1);

  host.changesMode = "acked";
  await host.send({ type: "unfreeze", requestId: "f1", noteId: "n1" });
  await host.page.keyboard.type("?");
  await host.waitFor((m) => m.type === "changes" && m.baseRevision === 3);
  assert.equal((await host.inspect()).text, "close me!?");
  await host.page.close();
});

test("freezeForClose refuses with a reason: another note, an IME composition, a refused batch", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "abc", revision: 2 });
  await host.send({ type: "freezeForClose", requestId: "f1", noteId: "other" });
  const notShown = await host.waitFor((m) => m.type === "frozenForClose" && m.requestId === "f1");
  assert.deepEqual(notShown, { type: "frozenForClose", requestId: "f1", noteId: "other", ok: false,
    editedSinceLoad: false, reason: "notShown" });

  await host.caretAt("n1", 3);
  const cdp = await host.page.createCDPSession();
  await cdp.send("Input.imeSetComposition", { text: "\u306b", selectionStart: 1, selectionEnd: 1 });
  await host.settle();
  assert.equal((await host.inspect()).composing, true);
  await host.send({ type: "freezeForClose", requestId: "f2", noteId: "n1" });
  const composing = await host.waitFor((m) => m.type === "frozenForClose" && m.requestId === "f2");
  assert.equal(composing.ok, false);
  assert.equal(composing.reason, "composing");
  assert.equal(composing.sha256, undefined);
  await cdp.send("Input.insertText", { text: "\u306b" });
  await host.settle();
  assert.equal((await host.inspect()).text, "abc\u306b", "the composition was not taken after the refusal");

  host.changesMode = "needsFullText";
  await host.page.keyboard.type("x");
  await host.waitFor((m) => m.type === "changes" && m.changeSet.flat().includes("x"));
  await host.settle();
  await host.send({ type: "freezeForClose", requestId: "f3", noteId: "n1" });
  const halted = await host.waitFor((m) => m.type === "frozenForClose" && m.requestId === "f3");
  assert.equal(halted.ok, false);
  assert.equal(halted.reason, "halted");
  await host.page.close();
});

test("a second freeze supersedes a waiting one", async () => {
  const host = await openHost();
  host.changesMode = "manual";
  await loadNote(host, { noteId: "n1", text: "abc", revision: 2 });
  await typeAtEnd(host, "n1", "d");
  await host.waitFor((m) => m.type === "changes");
  await host.send({ type: "freezeForClose", requestId: "f1", noteId: "n1" });
  await host.send({ type: "freezeForClose", requestId: "f2", noteId: "n1" });
  const first = await host.waitFor((m) => m.type === "frozenForClose" && m.requestId === "f1");
  assert.equal(first.reason, "superseded");
  host.answerNext({ status: "acked", revision: 3 });
  const second = await host.waitFor((m) => m.type === "frozenForClose" && m.requestId === "f2");
  assert.equal(second.ok, true);

  // A stale unfreeze leaves the freeze in force; its own one lifts it.
  await host.send({ type: "unfreeze", requestId: "f1", noteId: "n1" });
  assert.equal((await host.inspect()).frozen, true);
  await host.send({ type: "unfreeze", requestId: "f2", noteId: "n1" });
  assert.equal((await host.inspect()).frozen, false);

  // A batch the host never answers: the freeze gives up in time and the page stays editable.
  host.changesMode = "none";
  await typeAtEnd(host, "n1", "e");
  await host.waitFor((m) => m.type === "changes" && m.baseRevision === 3);
  await host.send({ type: "freezeForClose", requestId: "f3", noteId: "n1" });
  const late = await host.waitFor((m) => m.type === "frozenForClose" && m.requestId === "f3");
  assert.deepEqual([late.ok, late.reason], [false, "timeout"]);
  await host.page.keyboard.type("f");
  assert.equal((await host.inspect()).text, "abcdef");
  await host.page.close();
});

test("unacknowledged text is handed over before a loadNote replaces it, or the reload is blocked", async () => {
  const host = await openHost();
  host.changesMode = "none";
  await loadNote(host, { noteId: "n1", text: "draft", revision: 4 });
  await typeAtEnd(host, "n1", " unsaved");

  // The host does not answer the hand-over: the page keeps its text and says so.
  host.recoveryMode = "none";
  await assert.rejects(loadNote(host, { noteId: "n2", text: "other", revision: 1 }), /^Error: Reload blocked:/);
  const error = await host.waitFor((m) => m.type === "error");
  assert.match(error.message, /^Reload blocked:/);
  let state = await host.inspect();
  assert.equal(state.noteId, "n1");
  assert.equal(state.text, "draft unsaved");

  // needsFullText for the hand-over blocks the same way.
  host.recoveryMode = "needsFullText";
  await assert.rejects(loadNote(host, { noteId: "", text: "", revision: 0, readOnly: true }), /Reload blocked:/);
  assert.equal((await host.inspect()).text, "draft unsaved");

  // Acked: the text went to the host, the new note replaces it.
  host.recoveryMode = "acked";
  await loadNote(host, { noteId: "n2", text: "other", revision: 1 });
  // On the revision the batches before it lead to: the host answers them before it.
  const handovers = host.ofType("recoveryText");
  const batches = host.ofType("changes").filter((m) => m.noteId === "n1").length;
  assert.ok(batches >= 1);
  assert.deepEqual(handovers.at(-1),
    { type: "recoveryText", noteId: "n1", baseRevision: 4 + batches, text: "draft unsaved" });
  state = await host.inspect();
  assert.equal(state.noteId, "n2");
  assert.equal(state.text, "other");
  await host.page.close();
});

test("uncaught script errors reach the host with their message and stack", async () => {
  const host = await openHost();
  // A script of the page's own origin: errors of other origins reach no page as more than
  // "Script error.".
  host.extraFiles.set("/boom.js", 'setTimeout(() => { throw new Error("boom in a timer"); }, 0);');
  await host.page.addScriptTag({ url: "https://editor/boom.js" });
  const error = await host.waitFor((m) => m.type === "error");
  assert.match(error.message, /boom in a timer/);
  assert.match(error.stack, /Error: boom in a timer/);
  await host.page.close();
});
