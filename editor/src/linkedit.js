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

// The editLinkRequest of the page for `view`, with the rectangle of the range's start for the
// panel (page coordinates), or null when the note takes no edits.
export function editLinkRequest(view, noteId, requestId) {
  if (view.state.readOnly || noteId === "") return null;
  const target = linkEditTarget(view.state);
  const start = view.coordsAtPos(target.from, 1) ?? { left: 0, top: 0, bottom: 0 };
  return {
    type: "editLinkRequest",
    noteId,
    requestId,
    ...target,
    caretRect: { x: start.left, y: start.top, width: 1, height: Math.max(0, start.bottom - start.top) },
  };
}
