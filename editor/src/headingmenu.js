// A click on a heading's level mark ("H2" in the margin before the line) asks the host for the
// heading's menu at the mark; the host answers with commands that carry the menu id back.
import { EditorView } from "@codemirror/view";
import { foldedRanges } from "@codemirror/language";

// Whether the section under the heading line `line` is folded.
function sectionFolded(state, line) {
  let folded = false;
  foldedRanges(state).between(line.from, line.to + 1, (from) => {
    if (from >= line.from && from <= line.to) folded = true;
  });
  return folded;
}

// The request for the heading whose mark `event` hit, or null when it hit anything else.
export function headingMenuAt(view, event, newMenuId) {
  if (!(event.target instanceof Element)) return null;
  const element = event.target.closest(".cm-line.mv-heading");
  if (!element || !view.contentDOM.contains(element)) return null;
  // The mark stands before the line's text, in the margin: a click on the text edits it.
  const box = element.getBoundingClientRect();
  if (event.clientX >= box.left + parseFloat(getComputedStyle(element).paddingLeft)) return null;
  const level = Number(/^H([1-6])$/.exec(element.dataset.level ?? "")?.[1]);
  if (!level) return null;
  const line = view.state.doc.lineAt(view.posAtDOM(element));
  return {
    menuId: newMenuId(),
    line: line.number,
    level,
    folded: sectionFolded(view.state, line),
    // Where the host pops the menu up: at the click, the height of the heading's line.
    rect: { x: event.clientX, y: box.top, width: 1, height: box.height },
  };
}

// `showLevels()` tells whether the marks are drawn; `request(menu)` sends the request.
export function headingMenus(showLevels, newMenuId, request) {
  return EditorView.domEventHandlers({
    mousedown(event, view) {
      if (event.button !== 0 || !showLevels()) return false;
      const menu = headingMenuAt(view, event, newMenuId);
      if (!menu) return false;
      event.preventDefault();
      request(menu);
      return true;
    },
  });
}
