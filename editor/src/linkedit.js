// What the link panel edits: the Markdown link at the caret, or the selection that becomes one.
import { syntaxTree } from "@codemirror/language";

function linkAround(state, pos) {
  const tree = syntaxTree(state);
  for (const side of [-1, 1]) {
    for (let node = tree.resolveInner(pos, side); node; node = node.parent) {
      if (node.name === "Link") return node;
    }
  }
  return null;
}

// { from, to, title, url, editing } for the main selection: an existing link is edited whole,
// its text as the title; otherwise the selected text is the title of a new link.
export function linkEditTarget(state) {
  const { from, to, head } = state.selection.main;
  const link = linkAround(state, head);
  if (link) {
    const marks = link.getChildren("LinkMark");
    const url = link.getChild("URL");
    if (marks.length >= 2 && url) {
      return {
        from: link.from,
        to: link.to,
        title: state.sliceDoc(marks[0].to, marks[1].from),
        url: state.sliceDoc(url.from, url.to),
        editing: true,
      };
    }
  }
  return { from, to, title: state.sliceDoc(from, to), url: "", editing: false };
}
