// The editor commands the host sends with applyCommand. Each one that edits the text makes one
// transaction, so that one Undo takes it back whole.
import { EditorSelection } from "@codemirror/state";
import {
  indentLess, indentMore, moveLineDown, moveLineUp, redo, selectAll, undo,
} from "@codemirror/commands";
import {
  ensureSyntaxTree, foldAll, foldCode, foldEffect, foldedRanges, syntaxTree, unfoldAll,
  unfoldEffect,
} from "@codemirror/language";
import {
  findNext, findPrevious, getSearchQuery, openSearchPanel,
} from "@codemirror/search";

import { MessageError } from "./fields.js";
import { lineTags, wikiLinkPattern } from "./tags.js";
import { tableCells } from "./markdownview.js";
import { highlightCircles, parseWikiLink } from "./noteformat.js";
import { linkEditTarget } from "./linkedit.js";
import { parsedFoldRanges } from "./folding.js";

export const commandNames = [
  "bold", "italic", "underline", "strike", "highlight", "inlineCode", "codeBlock", "heading",
  "bulletList", "orderedList", "todo", "toggleTodo", "moveCheckedToBottom", "quote", "link",
  "setLink", "horizontalRule", "insertDate", "indent", "outdent", "moveLineUp", "moveLineDown",
  "toggleFold", "selectAll", "insertText", "findNext", "findPrevious", "find", "findAndReplace",
  "wikiLink", "footnote", "openLink", "insertFile", "replaceRange", "pasteCode", "createTable",
  "tableAddRow", "tableAddColumn", "tableDeleteRow", "tableDeleteColumn", "tableMoveRow",
  "tableMoveColumn", "copyTable", "callout", "setCalloutType", "insertMath", "foldAll", "unfoldAll",
  "undo", "redo",
];

// What a read-only note still lets the reader do.
export const readOnlyCommands = new Set([
  "toggleFold", "find", "findNext", "findPrevious", "findAndReplace", "openLink", "copyTable",
  "foldAll", "unfoldAll",
]);

const calloutTypes = ["note", "tip", "important", "warning", "caution"];
const userEvent = "input.command";

// ---- Arguments ------------------------------------------------------------------------------

function arg(name, args, key, type, { required = false, values } = {}) {
  const value = args[key];
  if (value === undefined) {
    if (required) throw new MessageError(`applyCommand ${name}: "${key}" is missing`);
    return undefined;
  }
  const ok = type === "integer" ? Number.isSafeInteger(value) : typeof value === type;
  if (!ok) throw new MessageError(`applyCommand ${name}: "${key}" must be ${type === "integer" ? "an integer" : `a ${type}`}`);
  if (values && !values.includes(value)) {
    throw new MessageError(`applyCommand ${name}: "${key}" must be one of ${values.join(", ")}`);
  }
  return value;
}

// ---- Inline marks ---------------------------------------------------------------------------

const inlineMarks = {
  bold: ["**", "**"],
  italic: ["*", "*"],
  // The note format's underline: single tildes, which two of make a strike-through.
  underline: ["~", "~"],
  strike: ["~~", "~~"],
  highlight: ["==", "=="],
  inlineCode: ["`", "`"],
  wikiLink: ["[[", "]]"],
};

// A single "*" must not be read inside "**": italic looks one character further out.
function marked(doc, from, to, open, close) {
  if (from < open.length || to + close.length > doc.length) return false;
  if (doc.sliceString(from - open.length, from) !== open) return false;
  if (doc.sliceString(to, to + close.length) !== close) return false;
  if (open === "*") {
    const outerBefore = from - 2 >= 0 ? doc.sliceString(from - 2, from - 1) : "";
    const outerAfter = doc.sliceString(to + 1, to + 2);
    if (outerBefore === "*" && outerAfter === "*") {
      // "***x***" is bold and italic at once; "**x**" is only bold.
      return from >= 3 && doc.sliceString(from - 3, from - 2) === "*";
    }
  }
  // "~~x~~" is struck through, not underlined.
  if (open === "~" && from >= 2 && doc.sliceString(from - 2, from - 1) === "~" && doc.sliceString(to + 1, to + 2) === "~") {
    return false;
  }
  return true;
}

function toggleInline(state, open, close, { unwrapOnly = false } = {}) {
  const { doc } = state;
  return state.changeByRange((range) => {
    const { from, to } = range;
    if (marked(doc, from, to, open, close)) {
      return {
        changes: [{ from: from - open.length, to: from }, { from: to, to: to + close.length }],
        range: EditorSelection.range(from - open.length, to - open.length),
      };
    }
    const text = doc.sliceString(from, to);
    const struck = open === "~" && text.startsWith("~~") && text.endsWith("~~");
    if (!struck && text.length >= open.length + close.length && text.startsWith(open) && text.endsWith(close)) {
      return {
        changes: { from, to, insert: text.slice(open.length, text.length - close.length) },
        range: EditorSelection.range(from, to - open.length - close.length),
      };
    }
    if (unwrapOnly) return { range };
    // Tildes next to tildes read as neither underline nor strike-through: the format cannot
    // underline struck text.
    if (open === "~" && (text.startsWith("~") || text.endsWith("~") ||
        doc.sliceString(Math.max(0, from - 1), from) === "~" || doc.sliceString(to, to + 1) === "~")) {
      return { range };
    }
    return {
      changes: [{ from, insert: open }, { from: to, insert: close }],
      range: EditorSelection.range(from + open.length, to + open.length),
    };
  });
}

// "==text==" is the plain highlight; a colour is the note format's circle right after the
// opening mark, which search, exports and other programs read as the format says.
function highlightMarks(color) {
  return color ? [`==${highlightCircles[color]}`, "=="] : ["==", "=="];
}

// ---- Lines ----------------------------------------------------------------------------------

function selectedLines(state) {
  const lines = [];
  const seen = new Set();
  for (const range of state.selection.ranges) {
    const first = state.doc.lineAt(range.from).number;
    let last = state.doc.lineAt(range.to).number;
    // A selection that ends at a line's start does not take that line.
    if (last > first && range.to === state.doc.line(last).from) last -= 1;
    for (let n = first; n <= last; n++) {
      if (!seen.has(n)) {
        seen.add(n);
        lines.push(state.doc.line(n));
      }
    }
  }
  return lines;
}

const headingPrefix = /^(#{1,6})[ \t]+/;
const quotePrefix = /^(\s*)>[ \t]?/;
const bulletPrefix = /^(\s*)[-*+][ \t]+(?!\[[ xX]\][ \t])/;
const orderedPrefix = /^(\s*)\d+[.)][ \t]+/;
const todoPrefix = /^(\s*)(?:[-*+]|\d+[.)])[ \t]+\[([ xX])\][ \t]?/;
const listPrefix = /^(\s*)(?:[-*+]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]?)?/;
const calloutPrefix = /^(\s*>\s*)\[!([A-Za-z]+)\][ \t]*/;

// Rewrites each selected line with `rewrite(text, index)`; one change for all of them.
function rewriteLines(state, lines, rewrite) {
  const changes = [];
  lines.forEach((line, index) => {
    const next = rewrite(line.text, index);
    if (next === line.text) return;
    // Only the differing start is replaced, so that the selection stays on its text.
    let same = 0;
    while (same < line.text.length && same < next.length && line.text[same] === next[same]) same++;
    let tail = 0;
    while (tail < line.text.length - same && tail < next.length - same &&
           line.text[line.text.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
    changes.push({ from: line.from + same, to: line.to - tail, insert: next.slice(same, next.length - tail) });
  });
  return changes.length ? { changes } : null;
}

function setHeading(state, level) {
  const lines = selectedLines(state);
  const all = lines.every((l) => (headingPrefix.exec(l.text)?.[1].length ?? 0) === level);
  return rewriteLines(state, lines, (text) => {
    const body = text.replace(headingPrefix, "");
    return all ? body : `${"#".repeat(level)} ${body}`;
  });
}

function toggleList(state, kind) {
  const lines = selectedLines(state);
  const test = { bullet: bulletPrefix, ordered: orderedPrefix, todo: todoPrefix, quote: quotePrefix }[kind];
  const all = lines.every((l) => test.test(l.text));
  return rewriteLines(state, lines, (text, index) => {
    if (kind === "quote") return all ? text.replace(quotePrefix, "$1") : `> ${text}`;
    const indent = /^\s*/.exec(text)[0];
    const body = text.slice(indent.length).replace(listPrefix, "");
    if (all) return indent + body;
    if (kind === "bullet") return `${indent}- ${body}`;
    if (kind === "ordered") return `${indent}${index + 1}. ${body}`;
    // A list item keeps its own marker and gains the box.
    const marker = /^(?:[-*+]|\d+[.)])[ \t]+/.exec(text.slice(indent.length));
    return `${indent}${marker ? marker[0] : "- "}[ ] ${body}`;
  });
}

function tickTodos(state) {
  const changes = [];
  for (const line of selectedLines(state)) {
    const m = todoPrefix.exec(line.text);
    if (!m) continue;
    const at = line.from + m[0].indexOf("[") + 1;
    changes.push({ from: at, to: at + 1, insert: m[2] === " " ? "x" : " " });
  }
  return changes.length ? { changes } : null;
}

// Ticked to-dos go below the open ones of their run (same indentation), in every run.
function checkedToBottom(state) {
  const { doc } = state;
  const changes = [];
  let n = 1;
  while (n <= doc.lines) {
    const indent = (t) => /^\s*/.exec(t)[0];
    if (!todoPrefix.test(doc.line(n).text)) {
      n++;
      continue;
    }
    const own = indent(doc.line(n).text);
    let last = n;
    while (last + 1 <= doc.lines && todoPrefix.test(doc.line(last + 1).text) &&
           indent(doc.line(last + 1).text) === own) last++;
    const items = [];
    for (let k = n; k <= last; k++) items.push(doc.line(k).text);
    const done = (t) => todoPrefix.exec(t)[2] !== " ";
    const sorted = [...items.filter((t) => !done(t)), ...items.filter(done)];
    if (sorted.join("\n") !== items.join("\n")) {
      changes.push({ from: doc.line(n).from, to: doc.line(last).to, insert: sorted.join("\n") });
    }
    n = last + 1;
  }
  return changes.length ? { changes } : null;
}

// Text put on lines of its own at the caret: a line break is added before it unless the caret
// starts an empty line, and after it unless a line break already follows.
function ownLines(state, block, caretOffset = block.length) {
  const range = state.selection.main;
  const line = state.doc.lineAt(range.from);
  const lead = line.text.slice(0, range.from - line.from);
  const before = lead.trim() === "" ? "" : "\n";
  const endLine = state.doc.lineAt(range.to);
  const insert = before + block + (range.to === endLine.to ? "" : "\n");
  // Spaces left at the end of the line before the block would be trailing ones.
  const from = before ? line.from + lead.replace(/[ \t]+$/, "").length : line.from;
  return {
    changes: { from, to: range.to, insert },
    selection: EditorSelection.cursor(from + before.length + caretOffset),
  };
}

function codeBlockAt(state) {
  const tree = ensureSyntaxTree(state, state.doc.length, 200) ?? syntaxTree(state);
  for (let node = tree.resolveInner(state.selection.main.head, -1); node; node = node.parent) {
    if (node.name === "FencedCode") return node;
  }
  return null;
}

function toggleCodeBlock(state) {
  const block = codeBlockAt(state);
  const { doc } = state;
  if (block) {
    const first = doc.lineAt(block.from);
    const last = doc.lineAt(block.to);
    const closed = last.number > first.number && /^\s*(```|~~~)/.test(last.text);
    const changes = [{ from: first.from, to: Math.min(first.to + 1, doc.length) }];
    if (closed) changes.push({ from: last.from - 1, to: last.to });
    return { changes };
  }
  const range = state.selection.main;
  if (range.empty) return ownLines(state, "```\n\n```", 4);
  const first = doc.lineAt(range.from);
  const last = selectedLines(state).at(-1);
  return {
    changes: [{ from: first.from, insert: "```\n" }, { from: last.to, insert: "\n```" }],
  };
}

// ---- Dates ----------------------------------------------------------------------------------

const dateStyles = {
  longTime: { dateStyle: "long", timeStyle: "short" },
  long: { dateStyle: "long" },
  short: { dateStyle: "short" },
  hours: { timeStyle: "short" },
};

export function formatDate(style, date = new Date()) {
  return new Intl.DateTimeFormat(undefined, dateStyles[style]).format(date);
}

// ---- Tables ---------------------------------------------------------------------------------

// The pipe table around the caret: its lines as cell arrays, where it lies and the caret's cell.
function tableAt(state, pos) {
  const tree = ensureSyntaxTree(state, state.doc.length, 200) ?? syntaxTree(state);
  let node = tree.resolveInner(pos, -1);
  while (node && node.name !== "Table") node = node.parent;
  if (!node) node = tree.resolveInner(pos, 1);
  while (node && node.name !== "Table") node = node.parent;
  if (!node) return null;
  const { doc } = state;
  const first = doc.lineAt(node.from);
  const last = doc.lineAt(node.to);
  const rows = [];
  for (let n = first.number; n <= last.number; n++) {
    const text = doc.line(n).text;
    if (!text.includes("|")) break;
    rows.push(tableCells(text));
  }
  const width = Math.max(...rows.map((r) => r.length));
  for (const row of rows) while (row.length < width) row.push("");
  const caretLine = doc.lineAt(pos);
  const row = caretLine.number - first.number;
  const upto = caretLine.text.slice(0, pos - caretLine.from);
  const pipes = (upto.replace(/\\\|/g, "").match(/\|/g) ?? []).length;
  const leading = /^\s*\|/.test(caretLine.text) ? 1 : 0;
  const column = Math.min(Math.max(0, pipes - leading), width - 1);
  return { from: first.from, to: doc.line(first.number + rows.length - 1).to, rows, row, column, width };
}

function tableText(rows) {
  return rows.map((cells) => `| ${cells.map((c) => c.replace(/\|/g, "\\|")).join(" | ")} |`).join("\n");
}

// Rebuilds the table with `edit(rows)`; the caret goes to the cell `edit` names.
function editTable(state, pos, edit) {
  const table = tableAt(state, pos);
  if (!table) return null;
  const rows = table.rows.map((r) => [...r]);
  const target = edit(rows, table);
  if (!target) return null;
  const text = tableText(rows);
  const lines = text.split("\n");
  const row = Math.min(target.row, lines.length - 1);
  let offset = table.from;
  for (let i = 0; i < row; i++) offset += lines[i].length + 1;
  const cellStart = lines[row].split(" | ").slice(0, target.column).join(" | ").length;
  const caret = offset + (target.column === 0 ? 2 : cellStart + 3);
  return {
    changes: { from: table.from, to: table.to, insert: text },
    selection: EditorSelection.cursor(Math.min(caret, table.from + text.length)),
  };
}

const delimiterRow = (width) => Array.from({ length: width }, () => "---");
const emptyRow = (width) => Array.from({ length: width }, () => "");
const isDelimiter = (cells) => cells.every((c) => /^:?-+:?$/.test(c));

const tableEdits = {
  tableAddRow(rows, t) {
    const at = Math.max(t.row, 1) + 1;
    rows.splice(at, 0, emptyRow(t.width));
    return { row: at, column: 0 };
  },
  tableAddColumn(rows, t) {
    rows.forEach((r, i) => r.splice(t.column + 1, 0, i === 1 && isDelimiter(r) ? "---" : ""));
    return { row: t.row, column: t.column + 1 };
  },
  tableDeleteRow(rows, t) {
    if (t.row < 2) return null;
    rows.splice(t.row, 1);
    return { row: Math.min(t.row, rows.length - 1), column: t.column };
  },
  tableDeleteColumn(rows, t) {
    if (t.width < 2) return null;
    rows.forEach((r) => r.splice(t.column, 1));
    return { row: t.row, column: Math.min(t.column, t.width - 2) };
  },
  tableMoveRow(rows, t, direction) {
    const to = direction === "up" ? t.row - 1 : t.row + 1;
    if (t.row < 2 || to < 2 || to >= rows.length) return null;
    [rows[t.row], rows[to]] = [rows[to], rows[t.row]];
    return { row: to, column: t.column };
  },
  tableMoveColumn(rows, t, direction) {
    const to = direction === "left" ? t.column - 1 : t.column + 1;
    if (to < 0 || to >= t.width) return null;
    for (const r of rows) [r[t.column], r[to]] = [r[to], r[t.column]];
    return { row: t.row, column: to };
  },
};

function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}

export function tableAs(format, rows) {
  const body = rows.filter((r, i) => !(i === 1 && isDelimiter(r)));
  if (format === "csv") {
    const field = (c) => (/[",\n\r]/.test(c) ? `"${c.replace(/"/g, '""')}"` : c);
    return body.map((r) => r.map(field).join(",")).join("\r\n");
  }
  if (format === "html") {
    const [head, ...rest] = body;
    const row = (cells, tag) => `<tr>${cells.map((c) => `<${tag}>${escapeHtml(c)}</${tag}>`).join("")}</tr>`;
    return `<table><thead>${row(head, "th")}</thead><tbody>${rest.map((r) => row(r, "td")).join("")}</tbody></table>`;
  }
  return tableText(rows);
}

// ---- Links ----------------------------------------------------------------------------------

const markdownLink = /\[([^\]\n]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/g;
const bareUrl = /\b(?:https?|bear):\/\/[^\s<>()]+/gi;

function spansAt(text, pattern, offset) {
  pattern.lastIndex = 0;
  let m;
  while ((m = pattern.exec(text))) {
    if (offset >= m.index && offset <= m.index + m[0].length) return m;
  }
  return null;
}

// The link under the caret as an openLink request, or null.
export function linkAt(state, pos) {
  const line = state.doc.lineAt(pos);
  const at = pos - line.from;
  const wiki = spansAt(line.text, wikiLinkPattern, at);
  if (wiki) {
    const link = parseWikiLink(wiki[1]);
    if (!link) return null;
    const request = { kind: "wiki", target: link.target };
    if (link.heading !== undefined) request.heading = link.heading;
    return request;
  }
  const md = spansAt(line.text, markdownLink, at);
  if (md && md[2]) return { kind: /^bear:\/\//i.test(md[2]) ? "bearURL" : "url", target: md[2] };
  const url = spansAt(line.text, bareUrl, at);
  if (url) return { kind: /^bear:\/\//i.test(url[0]) ? "bearURL" : "url", target: url[0] };
  const tag = lineTags(state, line).find((t) => pos >= t.from && pos <= t.to);
  if (tag) return { kind: "tag", target: tag.path };
  return null;
}

// ---- The command runner ---------------------------------------------------------------------

// `host` gives what the commands need of the page: the note id, whether it takes edits, the
// messages to the host, and the settings.
export function commandRunner(host) {
  const linkRequests = new Map(); // requestId -> { from, to, text }
  let insertWithId = null;
  let linkCounter = 0;

  function edit(view, change) {
    if (!change) return;
    view.dispatch({ ...change, userEvent, scrollIntoView: true });
  }

  function byCommand(view, command) {
    command(view);
  }

  function caretRect(view, pos) {
    const rect = view.coordsAtPos(pos) ?? { left: 0, top: 0, right: 0, bottom: 0 };
    return { x: rect.left, y: rect.top, width: Math.max(0, rect.right - rect.left), height: Math.max(0, rect.bottom - rect.top) };
  }

  function requestLink(view) {
    const { state } = view;
    linkCounter += 1;
    const requestId = `link-${Date.now()}-${linkCounter}`;
    const request = linkEditTarget(state);
    // A selected address becomes the new link's address rather than its title.
    if (!request.editing && /^(?:https?|bear):\/\/\S+$/i.test(request.title)) {
      request.url = request.title;
      request.title = "";
    }
    linkRequests.set(requestId, { noteId: host.noteId(), from: request.from, to: request.to,
      text: state.sliceDoc(request.from, request.to) });
    host.post({ type: "editLinkRequest", noteId: host.noteId(), requestId, ...request,
      caretRect: caretRect(view, request.from) });
  }

  function setLink(view, args) {
    const requestId = arg("setLink", args, "requestId", "string", { required: true });
    const title = arg("setLink", args, "title", "string", { required: true });
    const url = arg("setLink", args, "url", "string", { required: true });
    const request = linkRequests.get(requestId);
    if (!request) return;
    linkRequests.delete(requestId);
    // An answer for another note, or for text that changed since, is dropped.
    if (request.noteId !== host.noteId()) return;
    if (view.state.sliceDoc(request.from, request.to) !== request.text) return;
    const insert = url === "" ? title : `[${title}](${url})`;
    edit(view, {
      changes: { from: request.from, to: request.to, insert },
      selection: EditorSelection.cursor(request.from + insert.length),
    });
  }

  function footnote(state) {
    const used = new Set([...state.doc.toString().matchAll(/\[\^(\d+)\]/g)].map((m) => Number(m[1])));
    let n = 1;
    while (used.has(n)) n++;
    const at = state.selection.main.to;
    const text = state.doc.toString();
    const tail = text.endsWith("\n") ? "\n" : "\n\n";
    const definition = `${tail}[^${n}]: `;
    return {
      changes: [{ from: at, insert: `[^${n}]` }, { from: state.doc.length, insert: definition }],
      selection: EditorSelection.cursor(state.doc.length + `[^${n}]`.length + definition.length),
    };
  }

  function callout(state) {
    const lines = selectedLines(state);
    if (calloutPrefix.test(lines[0].text)) {
      return rewriteLines(state, lines, (text, i) =>
        (i === 0 ? text.replace(calloutPrefix, "") : text.replace(quotePrefix, "$1")));
    }
    return rewriteLines(state, lines, (text, i) => {
      const body = text.replace(quotePrefix, "$1");
      return i === 0 ? `> [!note] ${body}` : `> ${body}`;
    });
  }

  function setCalloutType(state, pos, type) {
    const { doc } = state;
    let n = doc.lineAt(pos).number;
    while (n >= 1 && quotePrefix.test(doc.line(n).text)) {
      const m = calloutPrefix.exec(doc.line(n).text);
      if (m) {
        const from = doc.line(n).from + m[1].length + 2;
        return { changes: { from, to: from + m[2].length, insert: type } };
      }
      n--;
    }
    return null;
  }

  function insertMath(state, display) {
    const range = state.selection.main;
    if (!display) {
      return toggleInline(state, "$", "$");
    }
    const inner = state.sliceDoc(range.from, range.to);
    return ownLines(state, `$$\n${inner}\n$$`, 3 + inner.length);
  }

  function replaceRange(view, args) {
    const from = arg("replaceRange", args, "from", "integer", { required: true });
    const to = arg("replaceRange", args, "to", "integer", { required: true });
    const expect = arg("replaceRange", args, "expect", "string", { required: true });
    const text = arg("replaceRange", args, "text", "string", { required: true });
    const keep = arg("replaceRange", args, "keepSelection", "boolean") ?? false;
    const { state } = view;
    // The text moved on since the host looked: the host hears of it and nothing changes.
    if (from < 0 || to < from || to > state.doc.length || state.sliceDoc(from, to) !== expect)
      throw new MessageError(`replaceRange: the text at ${from}..${to} is not the expected text`);
    const changes = state.changes({ from, to, insert: text });
    edit(view, {
      changes,
      selection: keep ? state.selection.map(changes) : EditorSelection.cursor(from + text.length),
    });
  }

  function pasteCode(state, text) {
    const body = text.endsWith("\n") ? text.slice(0, -1) : text;
    const fence = /```/.test(body) ? "~~~" : "```";
    return ownLines(state, `${fence}\n${body}\n${fence}`);
  }

  function toggleFoldAt(view, pos) {
    const { state } = view;
    const line = state.doc.lineAt(pos);
    let folded = null;
    foldedRanges(state).between(line.from, line.to, (from, to) => {
      if (folded === null) folded = { from, to };
    });
    if (folded) {
      view.dispatch({ effects: unfoldEffect.of(folded) });
      return;
    }
    const [range] = parsedFoldRanges(view, [line]);
    if (range) view.dispatch({ effects: foldEffect.of(range) });
    else byCommand(view, foldCode);
  }

  function copyTable(view, pos, format) {
    const table = tableAt(view.state, pos);
    if (!table) return;
    const text = tableAs(format, table.rows);
    const message = { type: "copyText", text };
    if (format === "html") message.html = text;
    host.post(message);
  }

  function openSearch(view, replace) {
    openSearchPanel(view);
    // The panel's fields exist once it is open; the replace field takes the focus when asked.
    const panel = view.dom.querySelector(".cm-search");
    const field = panel && panel.querySelector(replace ? "input[name=replace]" : "input[name=search]");
    if (field) {
      field.focus();
      field.select();
    }
  }

  // The place a block menu was opened on, or the caret.
  function position(view, args) {
    const menuId = args.menuId;
    if (typeof menuId === "string" && host.menuPosition) {
      const pos = host.menuPosition(menuId);
      if (Number.isSafeInteger(pos) && pos >= 0 && pos <= view.state.doc.length) return pos;
    }
    return view.state.selection.main.head;
  }

  const run = {
    heading(view, args) {
      const level = arg("heading", args, "level", "integer", { required: true });
      if (level < 1 || level > 6) throw new MessageError("applyCommand heading: \"level\" must be 1 to 6");
      const pos = position(view, args);
      const state = args.menuId ? view.state.update({ selection: EditorSelection.cursor(pos) }).state : view.state;
      edit(view, setHeading(state, level));
    },
    highlight(view, args) {
      const color = arg("highlight", args, "color", "string",
        { values: ["green", "red", "blue", "yellow", "purple"] });
      const [open, close] = highlightMarks(color);
      edit(view, toggleInline(view.state, open, close));
    },
    codeBlock: (view) => edit(view, toggleCodeBlock(view.state)),
    bulletList: (view) => edit(view, toggleList(view.state, "bullet")),
    orderedList: (view) => edit(view, toggleList(view.state, "ordered")),
    todo: (view) => edit(view, toggleList(view.state, "todo")),
    toggleTodo: (view) => edit(view, tickTodos(view.state)),
    moveCheckedToBottom: (view) => edit(view, checkedToBottom(view.state)),
    quote: (view) => edit(view, toggleList(view.state, "quote")),
    link: (view) => requestLink(view),
    setLink,
    horizontalRule: (view) => edit(view, ownLines(view.state, "---\n")),
    insertDate(view, args) {
      const style = arg("insertDate", args, "style", "string", { required: true, values: Object.keys(dateStyles) });
      const text = formatDate(style, host.now ? host.now() : new Date());
      edit(view, view.state.replaceSelection(text));
    },
    indent: (view) => byCommand(view, indentMore),
    outdent: (view) => byCommand(view, indentLess),
    moveLineUp: (view) => byCommand(view, moveLineUp),
    moveLineDown: (view) => byCommand(view, moveLineDown),
    toggleFold: (view, args) => toggleFoldAt(view, position(view, args)),
    selectAll: (view) => byCommand(view, selectAll),
    insertText(view, args) {
      const text = arg("insertText", args, "text", "string", { required: true });
      const insertId = arg("insertText", args, "insertId", "string");
      if (insertId !== undefined) {
        if (insertWithId) insertWithId(view, insertId, text);
        return;
      }
      if (text !== "") edit(view, view.state.replaceSelection(text));
    },
    findNext(view) {
      if (getSearchQuery(view.state).valid) findNext(view);
      else openSearch(view, false);
    },
    findPrevious(view) {
      if (getSearchQuery(view.state).valid) findPrevious(view);
      else openSearch(view, false);
    },
    find: (view) => openSearch(view, false),
    findAndReplace: (view) => openSearch(view, !host.readOnly()),
    footnote: (view) => edit(view, footnote(view.state)),
    openLink(view, args) {
      const target = arg("openLink", args, "window", "string", { values: ["new"] });
      const request = linkAt(view.state, view.state.selection.main.head);
      if (request) host.openLink({ ...request, newWindow: target === "new" });
    },
    // The host opens its own file chooser for this one and answers with insertText.
    insertFile() {},
    replaceRange,
    pasteCode(view, args) {
      const text = arg("pasteCode", args, "text", "string", { required: true });
      if (text !== "") edit(view, pasteCode(view.state, text));
    },
    createTable(view) {
      const table = "|  |  |\n| --- | --- |\n|  |  |\n";
      edit(view, ownLines(view.state, table, 2));
    },
    copyTable(view, args) {
      const format = arg("copyTable", args, "format", "string", { required: true, values: ["csv", "html", "markdown"] });
      copyTable(view, position(view, args), format);
    },
    callout: (view) => edit(view, callout(view.state)),
    setCalloutType(view, args) {
      const type = arg("setCalloutType", args, "type", "string", { required: true, values: calloutTypes });
      edit(view, setCalloutType(view.state, position(view, args), type));
    },
    insertMath(view, args) {
      const display = arg("insertMath", args, "display", "boolean") ?? false;
      edit(view, insertMath(view.state, display));
    },
    foldAll: (view) => byCommand(view, foldAll),
    unfoldAll: (view) => byCommand(view, unfoldAll),
    // The shown note's own history, which every loadNote starts afresh.
    undo: (view) => byCommand(view, undo),
    redo: (view) => byCommand(view, redo),
  };
  for (const [name, [open, close]] of Object.entries(inlineMarks)) {
    if (!run[name]) run[name] = (view) => edit(view, toggleInline(view.state, open, close));
  }
  for (const name of Object.keys(tableEdits)) {
    run[name] = (view, args) => {
      const direction = name === "tableMoveRow"
        ? arg(name, args, "direction", "string", { required: true, values: ["up", "down"] })
        : name === "tableMoveColumn"
          ? arg(name, args, "direction", "string", { required: true, values: ["left", "right"] })
          : undefined;
      const pos = position(view, args);
      edit(view, editTable(view.state, pos, (rows, t) => tableEdits[name](rows, t, direction)));
    };
  }

  return {
    // Runs one applyCommand message's command; a malformed message changes nothing.
    apply(view, name, args = {}) {
      if (!Object.prototype.hasOwnProperty.call(run, name)) {
        throw new MessageError(`applyCommand: unknown command ${name}`);
      }
      if (args === null || typeof args !== "object" || Array.isArray(args)) {
        throw new MessageError('applyCommand: "args" must be an object');
      }
      if (host.noteId() === "") return;
      if (host.readOnly() && !readOnlyCommands.has(name)) return;
      run[name](view, args);
    },
    // Where an insertText with an insertId goes: the drop or paste that asked for it.
    setInsertWithId(handler) {
      insertWithId = handler;
    },
  };
}
