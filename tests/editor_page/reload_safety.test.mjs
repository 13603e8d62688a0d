// The page under a burst of keys: what it says of its text while keys are still on their way to
// the host.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

function sha256sum(text) {
  return execFileSync("sha256sum", { input: Buffer.from(text, "utf8"), encoding: "utf8" }).split(" ")[0];
}

// The host compares the digest with the text it holds: keys it has not been sent yet would look
// like drift, and the page used to be reloaded for them.
test("a checksum is answered after every key it covers went to the host, and without a digest while keys cannot go", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "burst", revision: 3 });
  await host.caretAt("n1", 5);
  host.changesMode = "manual";
  await host.page.keyboard.type(" of keys");
  // Unanswered batches and all: the host reads the answer after every batch before it.
  await host.send({ type: "requestChecksum", requestId: "sum-1" });
  const sent = await host.waitFor((m) => m.type === "checksum" && m.requestId === "sum-1");
  assert.equal(sent.sha256, sha256sum("burst of keys"));
  const batches = host.posted.filter((m) => m.type === "changes");
  assert.ok(batches.length >= 1);
  assert.ok(host.posted.indexOf(batches.at(-1)) < host.posted.indexOf(sent));
  for (let revision = 4; host.held.length; revision += 1) {
    host.answerNext({ status: "acked", revision });
  }
  await host.settle();

  // A refused batch: the keys after it stay in the page until the next load.
  host.changesMode = "needsFullText";
  await host.page.keyboard.type("!");
  await host.waitFor((m) => m.type === "changes" && m.changeSet.some((part) => Array.isArray(part) && part.includes("!")));
  await host.settle();
  await host.page.keyboard.type("?");
  await host.send({ type: "requestChecksum", requestId: "sum-2" });
  const waiting = await host.waitFor((m) => m.type === "checksum" && m.requestId === "sum-2");
  assert.deepEqual(waiting, { type: "checksum", requestId: "sum-2", noteId: "n1", sha256: "" });
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});

// Keys typed while the page hands its text over to the host, as it does before a load: they go
// to the host after it, and none is dropped. The page used to refuse every key meanwhile.
test("keys typed while the text is handed over go to the host after it", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "draft", revision: 4 });
  await host.caretAt("n1", 5);
  host.changesMode = "needsFullText";
  await host.page.keyboard.type(" more");
  await host.settle();
  host.recoveryMode = "manual";
  const loading = loadNote(host, { noteId: "n1", text: "draft", revision: 4 });
  await host.waitFor((m) => m.type === "recoveryText");
  await host.page.keyboard.type(" again");
  await host.settle();
  host.answerNext({ status: "acked", revision: 5 });
  await host.until(() => Promise.resolve(host.held.length), (n) => n === 1);
  host.answerNext({ status: "acked", revision: 6 });
  await loading;

  const handed = host.ofType("recoveryText").map((m) => [m.baseRevision, m.text]);
  assert.deepEqual(handed, [[4, "draft more"], [5, "draft more again"]]);
  const state = await host.inspect();
  assert.deepEqual([state.text, state.revision, state.halted], ["draft more again", 6, false]);
  host.changesMode = "acked";
  const from = host.posted.length;
  await host.page.keyboard.type("!");
  const batch = await host.waitFor((m) => m.type === "changes", { from });
  assert.deepEqual([batch.baseRevision, batch.changeSet], [6, [16, [0, "!"]]]);
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});
