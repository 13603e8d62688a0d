// Completions: what the page asks the host while the user types, which answer it shows, what a
// chosen item inserts; and the tag icons beside tags.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

function shownLabels(host) {
  return host.page.evaluate(() =>
    Array.from(document.querySelectorAll(".cm-tooltip-autocomplete li .cm-completionLabel"), (e) => e.textContent));
}

async function typed(host, text, keys) {
  await loadNote(host, { noteId: "n1", text, revision: 1 });
  await host.caretAt("n1", text.length);
  const from = host.posted.length;
  await host.page.keyboard.type(keys);
  return from;
}

// Takes the selected item once the list accepts keys (it ignores them for a moment after opening).
async function chooseSelected(host) {
  await host.page.waitForSelector(".cm-tooltip-autocomplete li");
  await new Promise((resolve) => setTimeout(resolve, 150));
  await host.page.keyboard.press("Enter");
  await host.settle();
}

function lastRequest(host) {
  const requests = host.ofType("requestCompletions");
  return requests[requests.length - 1];
}

test("typing a tag asks the host, shows its answer and inserts the chosen item", async () => {
  const host = await openHost();
  const from = await typed(host, "Ideas ", "#pro");
  await host.waitFor((m) => m.type === "requestCompletions" && m.query === "pro", { from });
  const request = lastRequest(host);
  assert.equal(request.kind, "tag");
  assert.equal(request.noteId, "n1");
  assert.equal(request.noteTitle, undefined);
  await host.send({
    type: "completionResults",
    requestId: request.requestId,
    items: [
      { label: "projects", insert: "#projects ", detail: "3", icon: "folder" },
      { label: "prose", insert: "#prose ", detail: "1" },
    ],
  });
  await host.page.waitForSelector(".cm-tooltip-autocomplete li");
  assert.deepEqual(await shownLabels(host), ["projects", "prose"]);
  assert.equal(await host.page.$eval(".cm-tooltip-autocomplete li img.mv-completion-icon", (e) => e.getAttribute("src")),
    "morvelin-asset://tagcon/v2/folder.png");
  await chooseSelected(host);
  assert.equal((await host.inspect()).text, "Ideas #projects ");
  assert.equal(await host.page.$(".cm-tooltip-autocomplete"), null);
  await host.page.close();
});

test("only the answer to the newest request is shown", async () => {
  const host = await openHost();
  const from = await typed(host, "", "#p");
  await host.waitFor((m) => m.type === "requestCompletions" && m.query === "p", { from });
  const first = lastRequest(host);
  await host.page.keyboard.type("r");
  await host.waitFor((m) => m.type === "requestCompletions" && m.query === "pr", { from });
  const second = lastRequest(host);
  assert.notEqual(first.requestId, second.requestId);

  await host.send({ type: "completionResults", requestId: first.requestId,
    items: [{ label: "stale", insert: "#stale " }] });
  await host.settle();
  assert.deepEqual(await shownLabels(host), []);
  await host.send({ type: "completionResults", requestId: second.requestId,
    items: [{ label: "projects", insert: "#projects " }] });
  await host.page.waitForSelector(".cm-tooltip-autocomplete li");
  assert.deepEqual(await shownLabels(host), ["projects"]);
  // The earlier answer arriving again changes nothing either.
  await host.send({ type: "completionResults", requestId: first.requestId, items: [] });
  assert.deepEqual(await shownLabels(host), ["projects"]);
  await host.page.close();
});

test("each kind is asked with its own query; a link is closed on insertion", async () => {
  const host = await openHost();
  const cases = [
    { keys: "see [[Pro", kind: "note", query: "Pro", insert: "Projects", text: "see [[Projects]]" },
    { keys: "see [[Projects/Go", kind: "heading", query: "Go", noteTitle: "Projects", insert: "Goals",
      text: "see [[Projects/Goals]]" },
    { keys: "see [[A\\/B/Pa", kind: "heading", query: "Pa", noteTitle: "A/B", insert: "Part",
      text: "see [[A\\/B/Part]]" },
    { keys: "hi :smi", kind: "emoji", query: "smi", insert: "😄", text: "hi 😄" },
  ];
  for (const c of cases) {
    const from = await typed(host, "", c.keys);
    const request = await host.waitFor((m) => m.type === "requestCompletions" && m.query === c.query, { from });
    assert.equal(request.kind, c.kind, c.keys);
    assert.equal(request.noteTitle, c.noteTitle, c.keys);
    await host.send({ type: "completionResults", requestId: lastRequest(host).requestId,
      items: [{ label: c.insert, insert: c.insert }] });
    await chooseSelected(host);
    assert.equal((await host.inspect()).text, c.text, c.keys);
  }
  await host.page.close();
});

test("with completion off, or a read-only note, nothing is asked", async () => {
  const host = await openHost();
  await host.send({ type: "setSettings", autocomplete: false });
  let from = await typed(host, "", "#pro");
  await host.settle();
  assert.equal(host.posted.slice(from).filter((m) => m.type === "requestCompletions").length, 0);

  await host.send({ type: "setSettings", autocomplete: true });
  await loadNote(host, { noteId: "n2", text: "", revision: 1, readOnly: true });
  await host.caretAt("n2", 0);
  from = host.posted.length;
  await host.page.keyboard.type("#pro");
  await host.settle();
  assert.equal(host.posted.slice(from).filter((m) => m.type === "requestCompletions").length, 0);

  // A malformed answer is refused whole.
  await assert.rejects(host.send({ type: "completionResults", requestId: "x", items: [{ label: 1 }] }),
    /completionResults/);
  await host.page.close();
});

test("tags in the text show the icon of the host's table", async () => {
  const host = await openHost();
  await loadNote(host, { noteId: "n1", text: "Plans #projects and #prose, #none\n#multi word#", revision: 1 });
  await host.send({ type: "tagIcons", icons: { projects: "folder", prose: "book", "multi word": "star" } });
  await host.settle();
  const icons = () => host.page.evaluate(() =>
    Array.from(document.querySelectorAll(".cm-content img.mv-tag-icon"), (e) => e.getAttribute("src")));
  assert.deepEqual(await icons(), [
    "morvelin-asset://tagcon/v2/folder.png",
    "morvelin-asset://tagcon/v2/book.png",
    "morvelin-asset://tagcon/v2/star.png",
  ]);
  assert.equal((await host.inspect()).text, "Plans #projects and #prose, #none\n#multi word#");

  // A new table replaces the old; a symbol the scheme would not serve is left out.
  await host.send({ type: "tagIcons", icons: { projects: "../../x", prose: "book" } });
  await host.settle();
  assert.deepEqual(await icons(), ["morvelin-asset://tagcon/v2/book.png"]);
  await host.page.close();
});
