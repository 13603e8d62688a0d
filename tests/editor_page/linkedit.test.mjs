// The link panel: what the page asks the host to edit for the link at the caret or the selection.
import assert from "node:assert/strict";
import { test } from "node:test";
import { EditorSelection, EditorState } from "@codemirror/state";
import { ensureSyntaxTree } from "@codemirror/language";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { browserForTests, loadNote } from "./stub_host.mjs";
import { linkEditTarget } from "../../editor/src/linkedit.js";

const { opened: openHost } = browserForTests();

test("an existing link is edited whole; anything else becomes a new link of the selected text", () => {
  const link = "see [the site](https://example.com) now";
  const cases = [
    // text, anchor, head, expected
    [link, 7, 7, { from: 4, to: 35, title: "the site", url: "https://example.com", editing: true }],
    [link, 4, 4, { from: 4, to: 35, title: "the site", url: "https://example.com", editing: true }],
    [link, 20, 20, { from: 4, to: 35, title: "the site", url: "https://example.com", editing: true }],
    [link, 0, 3, { from: 0, to: 3, title: "see", url: "", editing: false }],
    [link, 38, 38, { from: 38, to: 38, title: "", url: "", editing: false }],
    ["a [[Wiki Page]] b", 6, 6, { from: 6, to: 6, title: "", url: "", editing: false }],
    ["a [] b and [x]", 3, 3, { from: 3, to: 3, title: "", url: "", editing: false }],
    // A backwards selection is the same range.
    ["pick these words", 16, 5, { from: 5, to: 16, title: "these words", url: "", editing: false }],
  ];
  for (const [doc, anchor, head, expected] of cases) {
    const state = EditorState.create({
      doc, selection: EditorSelection.single(anchor, head), extensions: [markdown({ base: markdownLanguage })],
    });
    ensureSyntaxTree(state, state.doc.length, 1000);
    assert.deepEqual(linkEditTarget(state), expected, `${doc} @${anchor}-${head}`);
  }
});

test("the link command asks the host for the link panel, never in a read-only note", async () => {
  const host = await openHost();
  const text = "Read [the docs](https://example.org/docs) first";
  await loadNote(host, { noteId: "n1", text, revision: 1 });
  await host.caretAt("n1", text.indexOf("docs]"));
  await host.send({ type: "applyCommand", name: "link" });
  const request = await host.waitFor((m) => m.type === "editLinkRequest");
  const { caretRect, requestId, ...rest } = request;
  assert.deepEqual(rest, { type: "editLinkRequest", noteId: "n1", from: 5, to: 41, title: "the docs",
    url: "https://example.org/docs", editing: true });
  assert.ok(requestId.length > 0);
  assert.ok(caretRect.height > 0 && caretRect.x > 0, JSON.stringify(caretRect));

  await loadNote(host, { noteId: "n2", text, revision: 1, readOnly: true });
  await host.caretAt("n2", text.indexOf("docs]"));
  await host.send({ type: "applyCommand", name: "link" });
  await host.settle();
  assert.equal(host.ofType("editLinkRequest").length, 1);
  assert.deepEqual(host.ofType("error"), []);
  await host.page.close();
});
