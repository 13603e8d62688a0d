// The table and callout menus: a right click on a table (drawn or as text) or a callout asks the
// host for its menu. Every block menu's place in the text is kept under its menu id, mapped
// through later edits, so that the commands the host sends back act on that block.
import { EditorView, ViewPlugin } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { tableCells } from "./markdownview.js";
import { calloutMarker, calloutTypes } from "./noteformat.js";

export function menuAnchors(limit = 32) {
  const anchors = new Map();
  return {
    remember(menuId, pos) {
      anchors.delete(menuId);
      anchors.set(menuId, pos);
      while (anchors.size > limit) anchors.delete(anchors.keys().next().value);
    },
    position: (menuId) => anchors.get(menuId),
    clear: () => anchors.clear(),
    extension: EditorView.updateListener.of((update) => {
      if (!update.docChanged) return;
      for (const [id, pos] of anchors) anchors.set(id, update.changes.mapPos(pos));
    }),
  };
}

function enclosing(state, pos, name) {
  const tree = ensureSyntaxTree(state, Math.min(state.doc.length, pos + 1), 100) ?? syntaxTree(state);
  for (const side of [1, -1]) {
    for (let node = tree.resolveInner(pos, side); node; node = node.parent) {
      if (node.name === name) return node;
    }
  }
  return null;
}

// Pipes before `offset` in a table line, "\|" not counted.
function pipesBefore(text, offset) {
  return (text.slice(0, offset).replace(/\\\|/g, "").match(/\|/g) ?? []).length;
}

// The cell of the pipe table at `pos`: its row and column and the table's size, the delimiter
// line not counted (row 0 is the header, which it belongs to).
export function tableCellAt(state, pos) {
  const node = enclosing(state, pos, "Table");
  if (!node) return null;
  const { doc } = state;
  const first = doc.lineAt(node.from);
  const last = doc.lineAt(node.to);
  let lines = 0;
  let columns = 0;
  for (let n = first.number; n <= last.number && doc.line(n).text.includes("|"); n++) {
    lines++;
    columns = Math.max(columns, tableCells(doc.line(n).text).length);
  }
  const line = doc.lineAt(pos);
  const index = line.number - first.number;
  if (index < 0 || index >= lines) return null;
  const leading = /^\s*\|/.test(line.text) ? 1 : 0;
  const column = Math.min(Math.max(0, pipesBefore(line.text, pos - line.from) - leading), columns - 1);
  return { row: index <= 1 ? 0 : index - 1, column, rows: Math.max(1, lines - 1), columns };
}

// Where the text of a cell begins: after the pipe that opens it.
export function cellOffset(text, column) {
  const wanted = column + (/^\s*\|/.test(text) ? 1 : 0);
  let pipes = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "\\" && text[i + 1] === "|") {
      i++;
      continue;
    }
    if (pipes === wanted) return i;
    if (text[i] === "|") pipes++;
  }
  return text.length;
}

// The callout at `pos`: its type and where its first line begins.
export function calloutAt(state, pos) {
  const node = enclosing(state, pos, "Blockquote");
  if (!node) return null;
  const first = state.doc.lineAt(node.from);
  const m = calloutMarker.exec(first.text);
  if (!m) return null;
  const type = m[3].toLowerCase();
  return { calloutType: calloutTypes.includes(type) ? type : "note", pos: first.from };
}

const rectOf = (box) => ({ x: box.left, y: box.top, width: Math.max(0, box.width), height: Math.max(0, box.height) });

// The menu request for a right click at `event`, with the place it stands for, or null.
export function blockMenuAt(view, event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !view.dom.contains(target)) return null;
  const { state } = view;
  const cell = target.closest(".mv-table td, .mv-table th");
  if (cell) {
    // A drawn table: the cell's row and column in the table's text.
    const table = cell.closest(".mv-table");
    const tr = cell.parentElement;
    const headRows = table.tHead ? table.tHead.rows.length : 0;
    const row = tr.parentElement === table.tHead ? tr.sectionRowIndex : headRows + tr.sectionRowIndex;
    const first = state.doc.lineAt(view.posAtDOM(table));
    const lineNumber = first.number + (row === 0 ? 0 : row + 1);
    if (lineNumber > state.doc.lines) return null;
    const line = state.doc.line(lineNumber);
    const pos = line.from + cellOffset(line.text, cell.cellIndex);
    const found = tableCellAt(state, pos);
    if (!found) return null;
    return { type: "tableMenu", pos, request: { ...found, rect: rectOf(cell.getBoundingClientRect()) } };
  }
  const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
  if (pos === null || pos === undefined) return null;
  const caret = view.coordsAtPos(pos);
  const rect = caret
    ? { x: caret.left, y: caret.top, width: Math.max(0, caret.right - caret.left), height: Math.max(0, caret.bottom - caret.top) }
    : { x: event.clientX, y: event.clientY, width: 1, height: 1 };
  const found = tableCellAt(state, pos);
  if (found) return { type: "tableMenu", pos, request: { ...found, rect } };
  const callout = calloutAt(state, pos);
  if (callout) return { type: "calloutMenu", pos: callout.pos, request: { calloutType: callout.calloutType, rect } };
  return null;
}

// `request(type, fields, pos)` sends a request; right clicks elsewhere keep the usual menu.
export function blockMenus(request) {
  return ViewPlugin.fromClass(class {
    constructor(view) {
      // On the view's own element: a drawn table ignores the editor's event handlers.
      this.listener = (event) => {
        const menu = blockMenuAt(view, event);
        if (!menu) return;
        event.preventDefault();
        request(menu.type, menu.request, menu.pos);
      };
      view.dom.addEventListener("contextmenu", this.listener);
      this.view = view;
    }
    destroy() {
      this.view.dom.removeEventListener("contextmenu", this.listener);
    }
  });
}
