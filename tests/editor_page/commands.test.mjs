// The host's editor commands carried out by the page: each edit is one undoable step, and a
// read-only note runs only the reading commands.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

// A text with its selection written in: "‸" is a caret, "«" and "»" the anchor and head.
function parse(marked) {
  const caret = marked.indexOf("‸");
  if (caret >= 0) return { text: marked.replace("‸", ""), anchor: caret, head: caret };
  const anchor = marked.indexOf("«");
  const head = marked.replace("«", "").indexOf("»");
  return { text: marked.replace("«", "").replace("»", ""), anchor, head };
}

function show({ text, selection }) {
  const { anchor, head } = selection;
  if (anchor === head) return `${text.slice(0, head)}‸${text.slice(head)}`;
  const [from, to] = [Math.min(anchor, head), Math.max(anchor, head)];
  const [open, close] = anchor < head ? ["«", "»"] : ["»", "«"];
  return text.slice(0, from) + open + text.slice(from, to) + close + text.slice(to);
}

let noteCounter = 0;

async function runOn(host, marked, name, args, { readOnly = false } = {}) {
  const { text, anchor, head } = parse(marked);
  const noteId = `n${++noteCounter}`;
  await loadNote(host, { noteId, text, revision: 1, readOnly, selection: { anchor, head } });
  await host.send({ type: "focus" });
  await host.settle();
  const message = { type: "applyCommand", name };
  if (args) message.args = args;
  await host.send(message);
  await host.settle();
  return { noteId, text, after: await host.inspect() };
}

// Every editing command on a small text: [name, args, before, after]. The selection after the
// command is part of the expectation.
const editCases = [
  ["bold", null, "a «word» b", "a **«word»** b"],
  ["bold", null, "a **«word»** b", "a «word» b"],
  ["bold", null, "a ‸ b", "a **‸** b"],
  ["italic", null, "a «word» b", "a *«word»* b"],
  ["italic", null, "a *«word»* b", "a «word» b"],
  ["italic", null, "a **«word»** b", "a ***«word»*** b"],
  // Underline is the note format's single tildes, which cannot stand beside a strike-through's.
  ["underline", null, "«word»", "~«word»~"],
  ["underline", null, "~«word»~", "«word»"],
  ["underline", null, "~~«word»~~", "~~«word»~~"],
  ["underline", null, "«~~word~~»", "«~~word~~»"],
  ["strike", null, "«word»", "~~«word»~~"],
  ["strike", null, "«~~word~~»", "«word»"],
  ["highlight", null, "«word»", "==«word»=="],
  // A colour is the note format's circle after the opening mark, which the parser reads.
  ["highlight", { color: "green" }, "«word»", "==\u{1F7E2}«word»=="],
  ["highlight", { color: "red" }, "«word»", "==\u{1F534}«word»=="],
  ["highlight", { color: "red" }, "==\u{1F534}«word»==", "«word»"],
  ["inlineCode", null, "«x = 1»", "`«x = 1»`"],
  ["wikiLink", null, "see «Plans»", "see [[«Plans»]]"],
  ["wikiLink", null, "see ‸", "see [[‸]]"],
  ["codeBlock", null, "«let x\nlet y»", "```\n«let x\nlet y»\n```"],
  ["codeBlock", null, "```\nlet ‸x\n```\n", "let ‸x\n"],
  ["codeBlock", null, "a‸", "a\n```\n‸\n```"],
  ["heading", { level: 2 }, "Ti‸tle", "## Ti‸tle"],
  ["heading", { level: 2 }, "## Ti‸tle", "Ti‸tle"],
  ["heading", { level: 3 }, "# Ti‸tle", "### Ti‸tle"],
  ["bulletList", null, "«one\ntwo»", "- «one\n- two»"],
  ["bulletList", null, "- «one\n- two»", "«one\ntwo»"],
  ["bulletList", null, "1. on‸e", "- on‸e"],
  ["orderedList", null, "«one\ntwo»", "1. «one\n2. two»"],
  ["todo", null, "bu‸y", "- [ ] bu‸y"],
  ["todo", null, "- bu‸y", "- [ ] bu‸y"],
  ["todo", null, "- [ ] bu‸y", "bu‸y"],
  ["toggleTodo", null, "- [ ] bu‸y", "- [x] bu‸y"],
  ["toggleTodo", null, "- [x] bu‸y", "- [ ] bu‸y"],
  ["moveCheckedToBottom", null, "- [x] a\n- [ ] b\n- [x] c\n- [ ] d‸", "- [ ] b\n- [ ] d\n- [x] a\n- [x] c‸"],
  ["quote", null, "«one\ntwo»", "> «one\n> two»"],
  ["quote", null, "> on‸e", "on‸e"],
  ["horizontalRule", null, "above‸", "above\n---\n‸"],
  ["indent", null, "- a\n- b‸", "- a\n  - b‸"],
  ["outdent", null, "- a\n  - b‸", "- a\n- b‸"],
  ["moveLineUp", null, "one\ntw‸o", "tw‸o\none"],
  ["moveLineDown", null, "on‸e\ntwo", "two\non‸e"],
  ["insertText", { text: "new" }, "a «old» b", "a new‸ b"],
  ["footnote", null, "Claim‸ here", "Claim[^1] here\n\n[^1]: ‸"],
  ["footnote", null, "A[^1] b‸\n\n[^1]: x\n", "A[^1] b[^2]\n\n[^1]: x\n\n[^2]: ‸"],
  ["replaceRange", { from: 2, to: 5, expect: "old", text: "new" }, "a old‸ b", "a new‸ b"],
  ["replaceRange", { from: 2, to: 5, expect: "old", text: "newer", keepSelection: true },
    "a old b ‸c", "a newer b ‸c"],
  ["insertText", { text: "late", insertId: "gone" }, "a‸", "a‸"], // no drop waits for it
  ["insertFile", null, "a‸", "a‸"], // the host asks for the files and sends insertText
  ["pasteCode", { text: "x = 1\n" }, "Code:‸", "Code:\n```\nx = 1\n```‸"],
  ["pasteCode", { text: "a ```b```" }, "‸", "~~~\na ```b```\n~~~‸"],
  ["createTable", null, "Intro‸", "Intro\n| ‸ |  |\n| --- | --- |\n|  |  |\n"],
  ["tableAddRow", null, "| a | b |\n| --- | --- |\n| 1‸ | 2 |", "| a | b |\n| --- | --- |\n| 1 | 2 |\n| ‸ |  |"],
  ["tableAddColumn", null, "| a‸ | b |\n| --- | --- |\n| 1 | 2 |",
    "| a | ‸ | b |\n| --- | --- | --- |\n| 1 |  | 2 |"],
  ["tableDeleteRow", null, "| a | b |\n| --- | --- |\n| 1‸ | 2 |\n| 3 | 4 |",
    "| a | b |\n| --- | --- |\n| ‸3 | 4 |"],
  ["tableDeleteColumn", null, "| a‸ | b |\n| --- | --- |\n| 1 | 2 |", "| ‸b |\n| --- |\n| 2 |"],
  ["tableMoveRow", { direction: "down" }, "| a | b |\n| --- | --- |\n| 1‸ | 2 |\n| 3 | 4 |",
    "| a | b |\n| --- | --- |\n| 3 | 4 |\n| ‸1 | 2 |"],
  ["tableMoveRow", { direction: "up" }, "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3‸ | 4 |",
    "| a | b |\n| --- | --- |\n| ‸3 | 4 |\n| 1 | 2 |"],
  ["tableMoveColumn", { direction: "right" }, "| a‸ | b |\n| --- | --- |\n| 1 | 2 |",
    "| b | ‸a |\n| --- | --- |\n| 2 | 1 |"],
  ["tableMoveColumn", { direction: "left" }, "| a | b‸ |\n| --- | --- |\n| 1 | 2 |",
    "| ‸b | a |\n| --- | --- |\n| 2 | 1 |"],
  ["callout", null, "Mind ‸this", "> [!note] Mind ‸this"],
  ["callout", null, "> [!note] Mind ‸this", "Mind ‸this"],
  ["setCalloutType", { type: "warning" }, "> [!note] Mind\n> mo‸re", "> [!warning] Mind\n> mo‸re"],
  ["insertMath", { display: false }, "so «x^2»", "so $«x^2»$"],
  ["insertMath", { display: true }, "so «x^2»", "so\n$$\nx^2‸\n$$"],
];

test("each editing command gives its text, and one Undo restores the text before it", async () => {
  const host = await openHost();
  for (const [name, args, before, expected] of editCases) {
    const { text, after } = await runOn(host, before, name, args);
    assert.equal(show(after), expected, `${name} ${JSON.stringify(args)} on ${JSON.stringify(before)}`);
    await host.chord(["Control"], "z");
    await host.settle();
    assert.equal((await host.inspect()).text, text, `one Undo after ${name} on ${JSON.stringify(before)}`);
  }
  assert.deepEqual(host.pageErrors, []);
});

test("dates are written in the four styles of the Insert Date menu", async () => {
  const host = await openHost();
  const styles = {
    longTime: { dateStyle: "long", timeStyle: "short" },
    long: { dateStyle: "long" },
    short: { dateStyle: "short" },
    hours: { timeStyle: "short" },
  };
  for (const [style, options] of Object.entries(styles)) {
    const expect = () => host.page.evaluate((o) => new Intl.DateTimeFormat(undefined, o).format(new Date()), options);
    const early = await expect();
    const { after } = await runOn(host, "On ‸", "insertDate", { style });
    const late = await expect();
    assert.ok([`On ${early}`, `On ${late}`].includes(after.text), `${style}: ${after.text}`);
    await host.chord(["Control"], "z");
    await host.settle();
    assert.equal((await host.inspect()).text, "On ");
  }
  const refused = await host.send({ type: "applyCommand", name: "insertDate", args: { style: "iso" } })
    .then(() => null, (error) => error.message);
  assert.match(refused, /"style" must be one of/);
});

test("a link is asked of the host and its answer edits the text once", async () => {
  const host = await openHost();
  const from = host.posted.length;
  const { noteId } = await runOn(host, "see «the site» now", "link");
  const request = await host.waitFor((m) => m.type === "editLinkRequest", { from });
  assert.deepEqual({ ...request, requestId: undefined, caretRect: undefined }, {
    type: "editLinkRequest", noteId, requestId: undefined, from: 4, to: 12, title: "the site", url: "",
    editing: false, caretRect: undefined,
  });
  await host.send({ type: "applyCommand", name: "setLink",
    args: { requestId: request.requestId, title: "the site", url: "https://example.com" } });
  assert.equal((await host.inspect()).text, "see [the site](https://example.com) now");
  // A second answer to the same request changes nothing.
  await host.send({ type: "applyCommand", name: "setLink",
    args: { requestId: request.requestId, title: "x", url: "" } });
  assert.equal((await host.inspect()).text, "see [the site](https://example.com) now");
  await host.chord(["Control"], "z");
  await host.settle();
  assert.equal((await host.inspect()).text, "see the site now");

  // An existing link is edited; an empty URL leaves its title as text.
  const again = host.posted.length;
  await runOn(host, "see [the site](https://example.com)‸ now", "link");
  const edit = await host.waitFor((m) => m.type === "editLinkRequest", { from: again });
  assert.deepEqual([edit.from, edit.to, edit.title, edit.url, edit.editing], [4, 35, "the site", "https://example.com", true]);
  await host.send({ type: "applyCommand", name: "setLink", args: { requestId: edit.requestId, title: "the site", url: "" } });
  assert.equal((await host.inspect()).text, "see the site now");
});

test("links, tables, folds, find and selection work without changing the text", async () => {
  const host = await openHost();
  const linkCases = [
    ["[[Beta/Plans]]‸", undefined, { kind: "wiki", target: "Beta", heading: "Plans", newWindow: false }],
    ["go [x](https://e.org/a)‸ now", "new", { kind: "url", target: "https://e.org/a", newWindow: true }],
    ["at https://e.org/‸b", undefined, { kind: "url", target: "https://e.org/b", newWindow: false }],
    ["a #work/x‸ b", undefined, { kind: "tag", target: "work/x", newWindow: false }],
  ];
  for (const [marked, window, expected] of linkCases) {
    const from = host.posted.length;
    const { noteId } = await runOn(host, marked, "openLink", window ? { window } : null);
    const open = await host.waitFor((m) => m.type === "openLink", { from });
    assert.deepEqual(open, { type: "openLink", noteId, ...expected }, marked);
  }

  const table = '| a | b,c |\n| --- | --- |\n| 1‸ | "2" |';
  const copies = [
    ["csv", 'a,"b,c"\r\n1,"""2"""', undefined],
    ["markdown", '| a | b,c |\n| --- | --- |\n| 1 | "2" |', undefined],
    ["html", "<table><thead><tr><th>a</th><th>b,c</th></tr></thead><tbody><tr><td>1</td><td>&quot;2&quot;</td></tr></tbody></table>", true],
  ];
  for (const [format, text, html] of copies) {
    const from = host.posted.length;
    // Copying works on a read-only note too.
    await runOn(host, table, "copyTable", { format }, { readOnly: true });
    const copy = await host.waitFor((m) => m.type === "copyText", { from });
    assert.deepEqual(copy, html ? { type: "copyText", text, html: text } : { type: "copyText", text }, format);
  }

  const headings = "# A\ntext a\n# B‸\ntext b\n";
  let { after } = await runOn(host, headings, "toggleFold");
  assert.deepEqual(after.folds.map((f) => f.line), [3]);
  await host.send({ type: "applyCommand", name: "toggleFold" });
  assert.deepEqual((await host.inspect()).folds, []);
  ({ after } = await runOn(host, headings, "foldAll", null, { readOnly: true }));
  assert.deepEqual(after.folds.map((f) => f.line), [1, 3]);
  await host.send({ type: "applyCommand", name: "unfoldAll" });
  assert.deepEqual((await host.inspect()).folds, []);
  assert.equal((await host.inspect()).text, headings.replace("‸", ""));

  ({ after } = await runOn(host, "one ‸two", "selectAll"));
  assert.deepEqual(after.selection, { anchor: 0, head: 7 });

  // Find opens the panel; with a query, Find Next and Find Previous move between the matches.
  await runOn(host, "‸beta alpha beta", "find");
  assert.equal(await host.page.evaluate(() => document.activeElement?.name), "search");
  await host.page.keyboard.type("beta");
  await host.send({ type: "applyCommand", name: "findNext" });
  assert.deepEqual((await host.inspect()).selection, { anchor: 0, head: 4 });
  await host.send({ type: "applyCommand", name: "findNext" });
  assert.deepEqual((await host.inspect()).selection, { anchor: 11, head: 15 });
  await host.send({ type: "applyCommand", name: "findPrevious" });
  assert.deepEqual((await host.inspect()).selection, { anchor: 0, head: 4 });
  await runOn(host, "‸beta alpha beta\n\n# Heading\nMore text with beta.", "findAndReplace");
  assert.equal(await host.page.evaluate(() => document.activeElement?.name), "replace");
  await host.page.keyboard.type("gamma");
  const dir = process.env.KIVO_TEST_OUTPUT ?? path.join(process.cwd(), "output");
  mkdirSync(dir, { recursive: true });
  await host.page.screenshot({ path: path.join(dir, "find-and-replace.png") });
  // On a read-only note the panel offers no replacing.
  await runOn(host, "‸beta", "findAndReplace", null, { readOnly: true });
  assert.equal(await host.page.evaluate(() => document.querySelector(".cm-search input[name=replace]")), null);
  assert.deepEqual(host.pageErrors, []);
});

test("a read-only note runs only the reading commands, and malformed commands are refused", async () => {
  const host = await openHost();
  const text = "# A\n- [ ] buy\n| a | b |\n| --- | --- |\n| 1 | 2 |\n";
  for (const [name, args] of [
    ["bold"], ["heading", { level: 1 }], ["toggleTodo"], ["insertText", { text: "x" }], ["tableAddRow"],
    ["pasteCode", { text: "x" }], ["replaceRange", { from: 0, to: 1, expect: "#", text: "x" }], ["selectAll"],
  ]) {
    const { after } = await runOn(host, `${text}‸`, name, args, { readOnly: true });
    assert.equal(after.text, text, name);
  }
  const refusals = [
    [{ name: "heading" }, /"level" is missing/],
    [{ name: "heading", args: { level: "2" } }, /"level" must be an integer/],
    [{ name: "heading", args: { level: 7 } }, /"level" must be 1 to 6/],
    [{ name: "highlight", args: { color: "pink" } }, /"color" must be one of/],
    [{ name: "tableMoveRow", args: { direction: "left" } }, /"direction" must be one of/],
    [{ name: "copyTable", args: {} }, /"format" is missing/],
    [{ name: "shout" }, /unknown command shout/],
    [{ name: "bold", args: [1] }, /"args" must be an object/],
    [{ name: "replaceRange", args: { from: 0, to: 1, expect: "y", text: "z" } },
      /the text at 0\.\.1 is not the expected text/],
    [{ name: "replaceRange", args: { from: 0, to: 9, expect: "x", text: "z" } },
      /the text at 0\.\.9 is not the expected text/],
  ];
  await loadNote(host, { noteId: "refusals", text: "x", revision: 1 });
  for (const [message, reason] of refusals) {
    const error = await host.send({ type: "applyCommand", ...message }).then(() => null, (e) => e.message);
    assert.match(error ?? "", reason, JSON.stringify(message));
  }
  assert.equal((await host.inspect()).text, "x");
});
