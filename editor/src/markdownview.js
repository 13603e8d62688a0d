// The note's Markdown drawn as it reads: headings by level, tags as chips, links as links,
// to-do boxes that tick, and the syntax marks hidden away from the caret's lines.
import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";

import { mathBlockField, mathBlocks, mathSource, mathWidget } from "./math.js";
import { tagIcon, tagIconOf, tagIconsChanged } from "./tagicons.js";
import {
  calloutLabel, calloutOf, codeNodes, frontMatterLines, inCode, lineExtras, lineUnderlines, parseWikiLink,
} from "./noteformat.js";
import { lineMask } from "./tags.js";

// Sent when the page's settings change, so that the drawing follows them.
export const viewSettingsChanged = StateEffect.define();

const hidden = Decoration.replace({});
const todoLine = /^(\s*(?:[-*+]|\d+[.)])\s+\[)([ xX])\]/;

// The callout's own name in place of its marker.
class CalloutLabel extends WidgetType {
  constructor(type) {
    super();
    this.type = type;
  }
  eq(other) {
    return other.type === this.type;
  }
  toDOM() {
    const label = document.createElement("span");
    label.className = "mv-callout-label";
    label.textContent = calloutLabel(this.type);
    return label;
  }
}

// The run of to-do lines around line `n` with the same indentation, as [first, last].
function todoRun(doc, n) {
  const indent = (text) => /^\s*/.exec(text)[0];
  const own = indent(doc.line(n).text);
  const fits = (k) => k >= 1 && k <= doc.lines && todoLine.test(doc.line(k).text) && indent(doc.line(k).text) === own;
  let first = n;
  let last = n;
  while (fits(first - 1)) first--;
  while (fits(last + 1)) last++;
  return [first, last];
}

// Ticks or clears the to-do box of the line at `pos`: an edit like any other. With `sort`,
// the run of to-dos it stands in puts its done items below the open ones in the same edit.
function toggleTodo(view, pos, sort) {
  if (view.state.readOnly) return false;
  const { doc } = view.state;
  const line = doc.lineAt(pos);
  const m = todoLine.exec(line.text);
  if (!m) return false;
  const at = line.from + m[1].length;
  const ticked = line.text.slice(0, m[1].length) + (m[2] === " " ? "x" : " ") + line.text.slice(m[1].length + 1);
  if (!sort) {
    view.dispatch({ changes: { from: at, to: at + 1, insert: m[2] === " " ? "x" : " " }, userEvent: "input.todo" });
    return true;
  }
  const [first, last] = todoRun(doc, line.number);
  const items = [];
  for (let k = first; k <= last; k++) items.push(k === line.number ? ticked : doc.line(k).text);
  const done = (text) => todoLine.exec(text)[2] !== " ";
  const sorted = [...items.filter((t) => !done(t)), ...items.filter(done)].join("\n");
  const from = doc.line(first).from;
  const to = doc.line(last).to;
  const original = doc.sliceString(from, to);
  // Only what differs is replaced, so that the change stays as small as the move.
  let head = 0;
  while (head < original.length && head < sorted.length && original[head] === sorted[head]) head++;
  let tail = 0;
  while (tail < original.length - head && tail < sorted.length - head &&
         original[original.length - 1 - tail] === sorted[sorted.length - 1 - tail]) tail++;
  view.dispatch({
    changes: { from: from + head, to: to - tail, insert: sorted.slice(head, sorted.length - tail) },
    userEvent: "input.todo",
  });
  return true;
}

class TodoBox extends WidgetType {
  constructor(checked, readOnly, settings) {
    super();
    this.checked = checked;
    this.readOnly = readOnly;
    this.settings = settings;
  }
  eq(other) {
    return other.checked === this.checked && other.readOnly === this.readOnly;
  }
  toDOM(view) {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "mv-todo-box";
    box.checked = this.checked;
    box.disabled = this.readOnly;
    box.setAttribute("aria-label", this.checked ? "Done" : "To do");
    // The box never takes the caret; the text it stands for changes instead.
    box.addEventListener("mousedown", (event) => event.preventDefault());
    box.addEventListener("click", (event) => {
      event.preventDefault();
      toggleTodo(view, view.posAtDOM(box), this.settings.autoSortTodos);
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

// The lines that hold a selection's ends or lie between them.
function caretLines(state) {
  const lines = new Set();
  for (const range of state.selection.ranges) {
    const first = state.doc.lineAt(range.from).number;
    const last = state.doc.lineAt(range.to).number;
    for (let n = first; n <= last; n++) lines.add(n);
  }
  return lines;
}

// The number of front matter lines at the top of a document, kept per document.
const frontMatterOf = new WeakMap();
export function frontMatterLineCount(doc) {
  if (!frontMatterOf.has(doc)) {
    frontMatterOf.set(doc, doc.line(1).text.trim() === "---" ? frontMatterLines(doc.toJSON()) : 0);
  }
  return frontMatterOf.get(doc);
}

function build(view, settings) {
  const { state } = view;
  const { doc } = state;
  const tree = syntaxTree(state);
  const active = caretLines(state);
  const readOnly = state.readOnly;
  const hideOn = (pos) => settings.hideMarkdown && !active.has(doc.lineAt(pos).number);
  const ranges = [];
  const wikiRanges = [];
  const callouts = [];
  const frontMatter = frontMatterLineCount(doc);
  const bodyFrom = frontMatter ? doc.line(frontMatter).to + 1 : 0;
  const blocks = mathBlocks(doc, frontMatter);

  for (const { from, to } of view.visibleRanges) {
    // The note format's extras, line by line, outside code.
    for (let at = from; at <= to;) {
      const line = doc.lineAt(at);
      at = line.to + 1;
      if (line.number <= frontMatter) {
        ranges.push(Decoration.line({ class: "mv-front-matter" }).range(line.from));
        continue;
      }
      const inBlock = blocks.some((b) => line.from >= b.from && line.to <= b.to);
      for (const span of lineExtras(tree, line, inBlock)) {
        const { from: start, to: end } = span;
        switch (span.kind) {
          case "wiki":
            wikiRanges.push([start, end]);
            ranges.push(Decoration.mark({ class: "mv-wikilink", attributes: { "data-target": span.inner, role: "link" } })
              .range(start, end));
            if (hideOn(start)) {
              // An alias stands for the whole link.
              const open = span.link.alias ? start + 2 + span.inner.indexOf("|") + 1 : start + 2;
              ranges.push(hidden.range(start, open), hidden.range(end - 2, end));
            }
            break;
          case "math":
            ranges.push(hideOn(start)
              ? mathWidget(span.content, span.source, span.display).range(start, end)
              : mathSource.range(start, end));
            break;
          case "highlight":
            ranges.push(Decoration.mark({ class: `mv-highlight mv-highlight-${span.colour}` }).range(start, end));
            if (hideOn(start)) ranges.push(hidden.range(start, start + span.open), hidden.range(end - 2, end));
            break;
          case "underline":
            ranges.push(Decoration.mark({ class: "mv-underline" }).range(start, end));
            if (hideOn(start)) ranges.push(hidden.range(start, start + 1), hidden.range(end - 1, end));
            break;
          case "tag": {
            // Where the marks are hidden the icon stands in for the "#", inside the chip (which
            // opens before it); with every mark shown the tag reads as typed.
            ranges.push(Decoration.mark({ class: "mv-tag", attributes: { "data-tag": span.path }, inclusiveStart: true })
              .range(start, end));
            const symbol = settings.hideMarkdown ? tagIconOf(span.path) : undefined;
            if (symbol) ranges.push(tagIcon(symbol).range(start, start + 1));
            const closed = end - start > 1 && doc.sliceString(end - 1, end) === "#";
            if (symbol && closed && hideOn(start)) ranges.push(hidden.range(end - 1, end));
            break;
          }
          default:
            break;
        }
      }
    }
    const inWiki = (a, b) => wikiRanges.some(([s, e]) => a < e && b > s);

    tree.iterate({
      from,
      to,
      enter(node) {
        const name = node.name;
        // Front matter is no Markdown, whatever the parser made of it.
        if (node.from < bodyFrom && name !== "Document") return node.to > bodyFrom ? undefined : false;
        const heading = /^(?:ATX|Setext)Heading(\d)$/.exec(name);
        if (heading) {
          const level = heading[1];
          // A heading to assistive technologies too, which jump from heading to heading. The
          // accessibility bridge passes no level on, so the description says it.
          ranges.push(Decoration.line({
            class: `mv-heading mv-heading-${level}`,
            attributes: {
              "data-level": `H${level}`, role: "heading", "aria-level": level,
              "aria-describedby": `heading-level-${level}`,
            },
          }).range(doc.lineAt(node.from).from));
          return undefined;
        }
        if (codeNodes.has(name)) return false;
        if (name === "Blockquote") {
          const first = doc.lineAt(node.from);
          const callout = calloutOf(first.text);
          if (!callout) return undefined;
          const { type } = callout;
          const last = doc.lineAt(node.to);
          callouts.push([node.from, node.to]);
          for (let n = first.number; n <= last.number; n++) {
            const edge = (n === first.number ? " mv-callout-first" : "") + (n === last.number ? " mv-callout-last" : "");
            ranges.push(Decoration.line({ class: `mv-callout mv-callout-${type}${edge}` }).range(doc.line(n).from));
          }
          const markFrom = first.from + callout.markFrom;
          const markTo = first.from + callout.markTo;
          if (hideOn(first.from)) {
            ranges.push(Decoration.replace({ widget: new CalloutLabel(type) }).range(markFrom, first.from + callout.end));
          } else {
            ranges.push(Decoration.mark({ class: "mv-callout-marker" }).range(markFrom, markTo));
          }
          return undefined;
        }
        if (name === "QuoteMark") {
          if (!hideOn(node.from) || !callouts.some(([a, b]) => node.from >= a && node.to <= b)) return undefined;
          const line = doc.lineAt(node.from);
          let end = node.to;
          while (end < line.to && /[ \t]/.test(doc.sliceString(end, end + 1))) end++;
          // The first line's marker and blanks go with the label's own range.
          const marker = calloutOf(line.text);
          if (marker && line.from === doc.lineAt(callouts[callouts.length - 1][0]).from) end = line.from + marker.markFrom;
          if (end > node.from) ranges.push(hidden.range(node.from, end));
          return undefined;
        }
        if (name === "HeaderMark") {
          if (!hideOn(node.from)) return undefined;
          const line = doc.lineAt(node.from);
          const text = line.text;
          let a = node.from - line.from;
          let b = node.to - line.from;
          if (a === text.length - text.trimStart().length) {
            while (b < text.length && (text[b] === " " || text[b] === "\t")) b++;
          } else {
            while (a > 0 && (text[a - 1] === " " || text[a - 1] === "\t")) a--;
          }
          if (b > a) ranges.push(hidden.range(line.from + a, line.from + b));
          return undefined;
        }
        if (name === "EmphasisMark" || name === "StrikethroughMark") {
          if (hideOn(node.from)) ranges.push(hidden.range(node.from, node.to));
          return undefined;
        }
        if (name === "Link") {
          if (inWiki(node.from, node.to)) return false;
          const marks = node.node.getChildren("LinkMark");
          const url = node.node.getChild("URL");
          const attributes = url ? { "data-url": state.sliceDoc(url.from, url.to), role: "link" } : {};
          ranges.push(Decoration.mark({ class: "mv-link", attributes }).range(node.from, node.to));
          if (url && marks.length >= 2 && hideOn(node.from)) {
            ranges.push(hidden.range(marks[0].from, marks[0].to), hidden.range(marks[1].from, node.to));
          }
          return false;
        }
        if (name === "Autolink") {
          const url = node.node.getChild("URL");
          if (url) ranges.push(Decoration.mark({ class: "mv-url" }).range(url.from, url.to));
          if (hideOn(node.from)) {
            for (const mark of node.node.getChildren("LinkMark")) ranges.push(hidden.range(mark.from, mark.to));
          }
          return false;
        }
        if (name === "URL") {
          if (!inWiki(node.from, node.to)) ranges.push(Decoration.mark({ class: "mv-url" }).range(node.from, node.to));
          return undefined;
        }
        if (name === "TaskMarker") {
          const checked = /x/i.test(state.sliceDoc(node.from, node.to));
          const widget = new TodoBox(checked, readOnly, settings);
          const line = doc.lineAt(node.from);
          ranges.push(Decoration.line({ class: checked ? "mv-todo mv-todo-done" : "mv-todo" }).range(line.from));
          // Hidden marks: the box stands in for the list mark as well.
          const item = node.node.parent && node.node.parent.parent;
          const bullet = item && item.name === "ListItem" ? item.getChild("ListMark") : null;
          const start = bullet && bullet.from < node.from ? bullet.from : node.from;
          if (hideOn(node.from)) ranges.push(Decoration.replace({ widget }).range(start, node.to));
          else ranges.push(Decoration.widget({ widget, side: -1 }).range(node.from));
          return undefined;
        }
        return undefined;
      },
    });
  }
  return Decoration.set(ranges, true);
}

// What a click on a drawn link or tag asks the host to open, or null.
function linkRequest(element) {
  if (element.classList.contains("mv-tag")) return { kind: "tag", target: element.dataset.tag };
  if (element.classList.contains("mv-wikilink")) {
    const link = parseWikiLink(element.dataset.target);
    if (!link) return null;
    const request = { kind: "wiki", target: link.target };
    if (link.heading !== undefined) request.heading = link.heading;
    return request;
  }
  const url = element.classList.contains("mv-link") ? element.dataset.url : element.textContent;
  if (!url) return null;
  return { kind: /^bear:\/\//i.test(url) ? "bearURL" : "url", target: url };
}

// A click follows a link with Ctrl held, or without when the marks are hidden on its line;
// otherwise it places the caret for editing. Ctrl+Shift opens it in a new window.
function linkClicks(settings, openLink) {
  return EditorView.domEventHandlers({
    mousedown(event, view) {
      if (event.button !== 0 || !(event.target instanceof Element)) return false;
      const element = event.target.closest(".mv-tag, .mv-wikilink, .mv-link, .mv-url");
      if (!element || !view.contentDOM.contains(element)) return false;
      const line = view.state.doc.lineAt(view.posAtDOM(element)).number;
      const follow = event.ctrlKey || (settings.hideMarkdown && !caretLines(view.state).has(line));
      if (!follow) return false;
      const request = linkRequest(element);
      if (!request) return false;
      event.preventDefault();
      openLink({ ...request, newWindow: event.ctrlKey && event.shiftKey });
      return true;
    },
    // A screen reader follows a link by clicking it without a mouse (no press came first).
    click(event, view) {
      if (event.detail !== 0 || !(event.target instanceof Element)) return false;
      const element = event.target.closest(".mv-wikilink, .mv-link");
      if (!element || !view.contentDOM.contains(element)) return false;
      const request = linkRequest(element);
      if (!request) return false;
      event.preventDefault();
      openLink({ ...request, newWindow: false });
      return true;
    },
  });
}

// A pipe table row's cells: outer pipes dropped, "\|" kept as a pipe inside a cell.
export function tableCells(line) {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
  const cells = [];
  let cell = "";
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "\\" && text[i + 1] === "|") {
      cell += "|";
      i++;
    } else if (text[i] === "|") {
      cells.push(cell.trim());
      cell = "";
    } else cell += text[i];
  }
  cells.push(cell.trim());
  return cells;
}

class TableWidget extends WidgetType {
  constructor(text) {
    super();
    this.text = text;
  }
  eq(other) {
    return other.text === this.text;
  }
  toDOM(view) {
    const [head, delimiter, ...body] = this.text.split("\n");
    const aligns = tableCells(delimiter ?? "").map((d) =>
      (d.startsWith(":") && d.endsWith(":") ? "center" : d.endsWith(":") ? "right" : ""));
    const table = document.createElement("table");
    table.className = "mv-table";
    const row = (line, tag) => {
      const tr = document.createElement("tr");
      tableCells(line).forEach((text, i) => {
        const cell = document.createElement(tag);
        cell.textContent = text;
        if (aligns[i]) cell.style.textAlign = aligns[i];
        tr.appendChild(cell);
      });
      return tr;
    };
    const thead = document.createElement("thead");
    thead.appendChild(row(head, "th"));
    const tbody = document.createElement("tbody");
    for (const line of body) tbody.appendChild(row(line, "td"));
    table.append(thead, tbody);
    // A click puts the caret into the table, which then shows its text.
    table.addEventListener("mousedown", (event) => {
      // A right click keeps the drawn table under the pointer for its menu.
      if (event.button !== 0) return;
      event.preventDefault();
      view.dispatch({ selection: { anchor: view.posAtDOM(table) } });
      view.focus();
    });
    return table;
  }
  ignoreEvent() {
    return true;
  }
}

// Tables replace whole lines, which only a state field may do.
function tableField(settings) {
  const build = (state) => {
    if (!settings.hideMarkdown) return Decoration.none;
    const ranges = [];
    syntaxTree(state).iterate({
      enter(node) {
        if (node.name !== "Table") return node.name === "Document" ? undefined : false;
        const from = state.doc.lineAt(node.from).from;
        const to = state.doc.lineAt(node.to).to;
        const touched = state.selection.ranges.some((r) => r.to >= from && r.from <= to);
        if (!touched) {
          ranges.push(Decoration.replace({ widget: new TableWidget(state.sliceDoc(from, to)), block: true })
            .range(from, to));
        }
        return false;
      },
    });
    return Decoration.set(ranges);
  };
  return StateField.define({
    create: build,
    update(value, tr) {
      const settingsChanged = tr.effects.some((e) => e.is(viewSettingsChanged));
      if (tr.docChanged || tr.selection || settingsChanged || syntaxTree(tr.state) !== syntaxTree(tr.startState)) {
        return build(tr.state);
      }
      return value;
    },
    provide: (field) => EditorView.decorations.from(field),
  });
}

export function markdownView(settings, openLink) {
  const settingsChanged = (tr) => tr.effects.some((e) => e.is(viewSettingsChanged));
  return [linkClicks(settings, openLink), decorationsPlugin(settings), tableField(settings),
    mathBlockField(settings, (state, pos) => inCode(syntaxTree(state), pos), settingsChanged, frontMatterLineCount)];
}

function decorationsPlugin(settings) {
  return ViewPlugin.fromClass(
    class {
      constructor(view) {
        this.decorations = build(view, settings);
      }
      update(update) {
        const settingsChanged = update.transactions.some((tr) =>
          tr.effects.some((e) => e.is(viewSettingsChanged)) || tagIconsChanged(tr));
        if (settingsChanged || update.docChanged || update.viewportChanged || update.selectionSet ||
            syntaxTree(update.state) !== syntaxTree(update.startState)) {
          this.decorations = build(update.view, settings);
        }
      }
    },
    { decorations: (plugin) => plugin.decorations },
  );
}

const activeByNode = {
  StrongEmphasis: "bold", Emphasis: "italic", Strikethrough: "strike", InlineCode: "inlineCode",
  FencedCode: "codeBlock", CodeBlock: "codeBlock", BulletList: "bulletList", OrderedList: "orderedList",
  Task: "todo", Blockquote: "quote", Link: "link",
};

// The formatting at the caret: the commands in effect, the heading level and where it stands.
export function formatAt(state) {
  const head = state.selection.main.head;
  const active = new Set();
  let headingLevel;
  let inTodo = false;
  let inCode = false;
  let inList = false;
  const line = state.doc.lineAt(head);
  for (let node = syntaxTree(state).resolveInner(head, -1); node; node = node.parent) {
    const heading = /^(?:ATX|Setext)Heading(\d)$/.exec(node.name);
    if (heading) {
      headingLevel = Number(heading[1]);
      active.add("heading");
    }
    const command = activeByNode[node.name];
    if (command) active.add(command);
    if (node.name === "Task") inTodo = true;
    if (codeNodes.has(node.name)) inCode = true;
    if (node.name === "ListItem") inList = true;
    if (node.name === "Blockquote" && calloutOf(state.doc.lineAt(node.from).text)) active.add("callout");
  }
  if (!inTodo && todoLine.test(line.text)) inTodo = true;
  if (inTodo) active.add("todo");
  if (line.text.includes("~")) {
    const mask = lineMask(syntaxTree(state), line, { escapes: true });
    const at = head - line.from;
    if (lineUnderlines(line.text, mask).some((u) => at > u.from && at < u.to)) active.add("underline");
  }
  const format = { active: [...active], inTodo, inCode, canIndent: inList };
  if (headingLevel !== undefined) format.headingLevel = headingLevel;
  return format;
}
