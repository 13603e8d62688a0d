// Folds that need the syntax tree past what the background parse has reached.
import { ensureSyntaxTree, foldable, syntaxTree, syntaxTreeAvailable } from "@codemirror/language";

// The fold ranges of `lines`, parsed as far as they need: to their headings and on until a heading
// closes each section, rather than through the whole note. Folding reads the tree a state holds,
// which a state after the parse has; the view takes that tree with its next transaction.
export function parsedFoldRanges(view, lines) {
  if (!lines.length) return [];
  const { doc } = view.state;
  let upto = Math.min(doc.length, Math.max(...lines.map((line) => line.to)) + 4096);
  for (;;) {
    const parsed = ensureSyntaxTree(view.state, upto, 200) !== null;
    const { state } = view.state.update({});
    const ranges = lines.map((line) => foldable(state, line.from, line.to)).filter(Boolean);
    const tree = syntaxTree(state);
    const closed = (range) => /Heading\d$/.test(tree.topNode.childAfter(range.to)?.name ?? "");
    if (!parsed || upto >= doc.length || syntaxTreeAvailable(state) || ranges.every(closed)) return ranges;
    upto = Math.min(doc.length, upto * 2);
  }
}

// Before the fold key's own command: the selected lines' sections parsed, and the view given that
// tree, so that a heading the background parse has not reached yet folds at the first press.
export function parseForFoldKey(view) {
  const lines = [];
  for (const range of view.state.selection.ranges) {
    const line = view.state.doc.lineAt(range.head);
    if (!lines.some((known) => known.from === line.from)) lines.push(line);
  }
  if (parsedFoldRanges(view, lines).length) view.dispatch({});
  return false;
}
