// The note's Markdown drawn as it reads: headings by level, tags as chips, links as links,
// to-do boxes that tick, and the syntax marks hidden away from the caret's lines.
import { StateEffect } from "@codemirror/state";
import { Decoration, ViewPlugin, WidgetType } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";

import { lineTags, wikiLinkPattern } from "./tags.js";

// Sent when the page's settings change, so that the drawing follows them.
export const viewSettingsChanged = StateEffect.define();

const codeNodes = new Set(["InlineCode", "FencedCode", "CodeBlock", "CodeText"]);
const hidden = Decoration.replace({});
const todoLine = /^(\s*(?:[-*+]|\d+[.)])\s+\[)([ xX])\]/;

function inCode(tree, pos) {
  for (let node = tree.resolveInner(pos, 1); node; node = node.parent) {
    if (codeNodes.has(node.name)) return true;
  }
  return false;
}

// Ticks or clears the to-do box of the line at `pos`: an edit like any other.
function toggleTodo(view, pos) {
  if (view.state.readOnly) return false;
  const line = view.state.doc.lineAt(pos);
  const m = todoLine.exec(line.text);
  if (!m) return false;
  const at = line.from + m[1].length;
  view.dispatch({
    changes: { from: at, to: at + 1, insert: m[2] === " " ? "x" : " " },
    userEvent: "input.todo",
  });
  return true;
}

class TodoBox extends WidgetType {
  constructor(checked, readOnly) {
    super();
    this.checked = checked;
    this.readOnly = readOnly;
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
      toggleTodo(view, view.posAtDOM(box));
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

function build(view, settings) {
  const { state } = view;
  const { doc } = state;
  const tree = syntaxTree(state);
  const active = caretLines(state);
  const readOnly = state.readOnly;
  const hideOn = (pos) => settings.hideMarkdown && !active.has(doc.lineAt(pos).number);
  const ranges = [];
  const wikiRanges = [];

  for (const { from, to } of view.visibleRanges) {
    // Wiki links and tags, line by line, outside code.
    for (let at = from; at <= to;) {
      const line = doc.lineAt(at);
      wikiLinkPattern.lastIndex = 0;
      let m;
      while ((m = wikiLinkPattern.exec(line.text))) {
        const start = line.from + m.index;
        const end = start + m[0].length;
        if (inCode(tree, start)) continue;
        wikiRanges.push([start, end]);
        ranges.push(Decoration.mark({ class: "mv-wikilink", attributes: { "data-target": m[1] } })
          .range(start, end));
        if (hideOn(start)) {
          ranges.push(hidden.range(start, start + 2), hidden.range(end - 2, end));
        }
      }
      for (const tag of lineTags(state, line)) {
        ranges.push(Decoration.mark({ class: "mv-tag", attributes: { "data-tag": tag.path } })
          .range(tag.from, tag.to));
      }
      at = line.to + 1;
    }
    const inWiki = (a, b) => wikiRanges.some(([s, e]) => a < e && b > s);

    tree.iterate({
      from,
      to,
      enter(node) {
        const name = node.name;
        const heading = /^(?:ATX|Setext)Heading(\d)$/.exec(name);
        if (heading) {
          const level = heading[1];
          ranges.push(Decoration.line({
            class: `mv-heading mv-heading-${level}`, attributes: { "data-level": `H${level}` },
          }).range(doc.lineAt(node.from).from));
          return undefined;
        }
        if (codeNodes.has(name)) return false;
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
          const attributes = url ? { "data-url": state.sliceDoc(url.from, url.to) } : {};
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
          const widget = new TodoBox(checked, readOnly);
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

export function markdownView(settings) {
  return ViewPlugin.fromClass(
    class {
      constructor(view) {
        this.decorations = build(view, settings);
      }
      update(update) {
        const settingsChanged = update.transactions.some((tr) => tr.effects.some((e) => e.is(viewSettingsChanged)));
        if (settingsChanged || update.docChanged || update.viewportChanged || update.selectionSet ||
            syntaxTree(update.state) !== syntaxTree(update.startState)) {
          this.decorations = build(update.view, settings);
        }
      }
    },
    { decorations: (plugin) => plugin.decorations },
  );
}
