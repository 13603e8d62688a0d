// The page's Markdown parser after an edit: the same tree as a parse from scratch, and the blocks
// before the edit taken over from the old tree where a top-level heading closes them, in notes
// without blank lines too.
import assert from "node:assert/strict";
import { test } from "node:test";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { TreeFragment } from "@lezer/common";
import { noteMarkdown } from "../../editor/src/markdownparse.js";

const parser = noteMarkdown().language.parser;
const library = markdown({ base: markdownLanguage }).language.parser;

function shape(tree) {
  const nodes = [];
  tree.iterate({ enter: (n) => { nodes.push(`${n.name} ${n.from}-${n.to}`); } });
  return nodes;
}

const prose = "A line of the note with some words, long enough to be kept apart\n".repeat(3);

// Edits as the editor makes them, each on the tree of the one before, whose pieces end open as
// the editor leaves them after a parse it stopped.
function edited(text, edits) {
  let tree = parser.parse(text);
  for (const { at, remove = 0, insert = "" } of edits) {
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree, [], true),
      [{ fromA: at, toA: at + remove, fromB: at, toB: at + insert.length }]);
    text = text.slice(0, at) + insert + text.slice(at + remove);
    tree = parser.parse(text, fragments);
    assert.deepEqual(shape(tree), shape(library.parse(text)), JSON.stringify({ at, remove, insert }));
  }
  return text;
}

test("an edited note parses as the same note parsed from scratch", () => {
  const headed = `## One\n${prose}## Two\n${prose}## Three\n${prose}`;
  const cases = [
    // Headings without blank lines, edits after, on and before them.
    [headed, (t) => [{ at: t.indexOf("## Three") + 40, insert: "k" }, { at: t.indexOf("## Two") + 6, insert: " more" },
      { at: t.indexOf("## Three") - 1, remove: 1 }, { at: 0, remove: 3 }]],
    // A heading's line joined with the paragraph before it, and the paragraph underlined.
    [headed, (t) => [{ at: t.indexOf("## Two") - 1, remove: 1 }, { at: t.indexOf("## Three") - 1, insert: "\n---" }]],
    // "#" lines inside a fence, and a fence opened and closed above a heading.
    [`## A\n${prose}\`\`\`\n# not a heading\n${prose}\`\`\`\n## B\n${prose}## C\n${prose}`,
      (t) => [{ at: t.indexOf("## B") + 30, insert: "x" }, { at: t.indexOf("## B"), insert: "```\n" },
        { at: t.indexOf("## C") + 20, insert: "y" }, { at: t.indexOf("```\n## B"), remove: 4 }]],
    // Headings inside a list and a quote, which do not end them.
    [`- item\n  ## inside\n${prose}> ## quoted\n> ${prose}## Top\n${prose}`,
      (t) => [{ at: t.indexOf("## Top") + 30, insert: "z" }, { at: t.indexOf("## inside") + 3, insert: "w" },
        { at: t.indexOf("## Top") - 1, insert: "\n  more" }]],
  ];
  for (const [text, edits] of cases) edited(text, edits(text));
});

test("the blocks up to the last top-level heading before an edit come from the old tree", () => {
  const text = `## A\n${prose}## B\n${prose}## C\n${prose}last line\n`;
  const old = parser.parse(text);
  const at = text.indexOf("last line");
  const fragments = TreeFragment.applyChanges(TreeFragment.addTree(old, [], true),
    [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]);
  const blocks = (tree) => {
    const out = [];
    for (let n = tree.topNode.firstChild; n; n = n.nextSibling) out.push(n.tree);
    return out;
  };
  const taken = (p) => {
    const after = blocks(p.parse(`${text.slice(0, at)}k${text.slice(at)}`, fragments));
    return blocks(old).map((tree, i) => tree === after[i]);
  };
  // Headings A, B and C and the paragraphs between; the last paragraph holds the edit.
  assert.deepEqual(taken(parser), [true, true, true, true, true, false]);
  assert.deepEqual(taken(library), [false, false, false, false, false, false]);
  // A tree taken open but parsed to the note's end is taken whole: no text follows it.
  const reparsed = parser.parse(text, TreeFragment.addTree(old, [], true));
  assert.deepEqual(shape(reparsed), shape(library.parse(text)));
  const again = blocks(reparsed);
  assert.deepEqual(blocks(old).map((tree, i) => tree === again[i]), [true, true, true, true, true, true]);
});
