// Math: "$x$" inline, "$$x$$" and blocks between lines holding only "$$", found as the note
// parser finds them and typeset with KaTeX while the caret is elsewhere. TeX that KaTeX cannot
// read shows its source marked as an error; nothing it does reaches the host as a page error.
import katex from "katex";
import { Decoration, EditorView, WidgetType } from "@codemirror/view";
import { StateField } from "@codemirror/state";

const isBlank = (c) => c !== undefined && /\s/.test(c);
const isDigit = (c) => c !== undefined && c >= "0" && c <= "9";

// The math spans of one line: { from, to, content, display } in offsets of the line.
export function lineMath(text) {
  const spans = [];
  const n = text.length;
  let noDoubleCloser = false;
  let noSingleCloser = false;
  for (let p = 0; p < n;) {
    const c = text[p];
    if (c === "\\") {
      p += 2;
      continue;
    }
    if (c !== "$") {
      p += 1;
      continue;
    }
    if (text[p + 1] === "$") {
      const close = noDoubleCloser ? -1 : text.indexOf("$$", p + 2);
      if (close < 0 || close === p + 2) {
        noDoubleCloser = true;
        p += 2;
        continue;
      }
      spans.push({ from: p, to: close + 2, content: text.slice(p + 2, close), display: true });
      p = close + 2;
      continue;
    }
    if (p + 1 >= n || isBlank(text[p + 1]) || noSingleCloser) {
      p += 1;
      continue;
    }
    let q = -1;
    if (p + 2 < n) {
      for (let i = p + 2; i < n; i++) {
        if (text[i] === "$" && !isBlank(text[i - 1]) && text[i - 1] !== "\\" &&
            !isDigit(text[i + 1]) && text[i + 1] !== "$") {
          q = i;
          break;
        }
      }
    }
    if (q < 0) {
      noSingleCloser = true;
      p += 1;
      continue;
    }
    spans.push({ from: p, to: q + 1, content: text.slice(p + 1, q), display: false });
    p = q + 1;
  }
  return spans;
}

const rendered = new Map();
const renderedLimit = 500;

// KaTeX's HTML for the TeX, or null when it cannot be read. `output` "mathml" gives only the
// MathML, which documents converted to rich text read as formulas.
export function typeset(tex, display, output = "htmlAndMathml") {
  const key = `${display ? "D" : "I"}${output === "mathml" ? "M" : "H"}${tex}`;
  if (rendered.has(key)) return rendered.get(key);
  let html = null;
  try {
    html = katex.renderToString(tex, { displayMode: display, throwOnError: true, strict: "ignore",
      trust: false, output });
  } catch {
    html = null;
  }
  if (rendered.size >= renderedLimit) rendered.delete(rendered.keys().next().value);
  rendered.set(key, html);
  return html;
}

class MathWidget extends WidgetType {
  constructor(tex, source, display, block) {
    super();
    this.tex = tex;
    this.source = source;
    this.display = display;
    this.block = block;
  }
  eq(other) {
    return other.tex === this.tex && other.source === this.source && other.display === this.display &&
      other.block === this.block;
  }
  toDOM() {
    const element = document.createElement(this.block ? "div" : "span");
    const html = typeset(this.tex, this.display);
    if (html === null) {
      element.className = "mv-math mv-math-error";
      element.textContent = this.source;
      element.title = "This math could not be typeset";
    } else {
      element.className = this.display ? "mv-math mv-math-display" : "mv-math";
      // KaTeX's own markup: the TeX is escaped and no command may run script (trust is off).
      element.innerHTML = html;
    }
    return element;
  }
  ignoreEvent() {
    return false;
  }
}

export function mathWidget(tex, source, display) {
  return Decoration.replace({ widget: new MathWidget(tex, source, display, false) });
}

export const mathSource = Decoration.mark({ class: "mv-math-source" });

// Blocks between "$$" lines of `lines` from line `first` on (0-based; the lines before are front
// matter), in offsets of the lines joined by line feeds; a line opens one only when a later line
// closes it.
export function findMathBlocks(lines, first = 0) {
  const blocks = [];
  let open = null;
  let from = 0;
  for (let n = 0; n < lines.length; n++) {
    const text = lines[n];
    if (n >= first && text.includes("$$") && text.trim() === "$$") {
      if (open === null) open = { from, to: from + text.length, number: n };
      else {
        const content = n === open.number + 1 ? "" : lines.slice(open.number + 1, n).join("\n");
        blocks.push({ from: open.from, to: from + text.length, content });
        open = null;
      }
    }
    from += text.length + 1;
  }
  return blocks;
}

// The math blocks of a document, kept per document, which the decorations and the block field
// both ask for.
const blocksOf = new WeakMap();
export function mathBlocks(doc, first = 0) {
  if (blocksOf.has(doc)) return blocksOf.get(doc);
  const blocks = findMathBlocks(doc.toJSON(), first);
  blocksOf.set(doc, blocks);
  return blocks;
}

// Math blocks replace whole lines, which only a state field may do. `inCode(state, pos)` tells
// the "$$" lines that belong to code apart.
export function mathBlockField(settings, inCode, changed, firstLine = () => 0) {
  const build = (state) => {
    const ranges = [];
    for (const block of mathBlocks(state.doc, firstLine(state.doc))) {
      if (inCode(state, block.from)) continue;
      const touched = state.selection.ranges.some((r) => r.to >= block.from && r.from <= block.to);
      if (settings.hideMarkdown && !touched) {
        const source = state.sliceDoc(block.from, block.to);
        ranges.push(Decoration.replace({ widget: new MathWidget(block.content, source, true, true), block: true })
          .range(block.from, block.to));
      } else {
        for (let n = state.doc.lineAt(block.from).number; n <= state.doc.lineAt(block.to).number; n++) {
          ranges.push(Decoration.line({ class: "mv-math-block-source" }).range(state.doc.line(n).from));
        }
      }
    }
    return Decoration.set(ranges, true);
  };
  return StateField.define({
    create: build,
    update(value, tr) {
      return tr.docChanged || tr.selection || changed(tr) ? build(tr.state) : value;
    },
    provide: (field) => EditorView.decorations.from(field),
  });
}
