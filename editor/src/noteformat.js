// The note format's extras over Markdown, read the way the note parser reads them: highlights
// and their colours, underlines, tags, wiki links, math, callouts and front matter. The editor's
// drawing and the export page both take them from here, so that a note prints as it reads.
import { lineMath } from "./math.js";
import { lineMask, treeLineTags, wikiLinkPattern } from "./tags.js";

export const codeNodes = new Set(["InlineCode", "FencedCode", "CodeBlock", "CodeText"]);

export function inCode(tree, pos) {
  for (let node = tree.resolveInner(pos, 1); node; node = node.parent) {
    if (codeNodes.has(node.name)) return true;
  }
  return false;
}

// "[[Title]]", "[[Title/Heading]]" and "[[Title|alias]]", read as the note parser reads them: the
// first "/" starts the heading, "\/" is a "/" of the title, "\|" also starts the alias.
export function parseWikiLink(inner) {
  let part = inner;
  let alias;
  const bar = inner.indexOf("|");
  if (bar >= 0) {
    part = inner.slice(0, bar > 0 && inner[bar - 1] === "\\" ? bar - 1 : bar);
    alias = collapse(inner.slice(bar + 1));
  }
  let target = "";
  let heading;
  for (let i = 0; i < part.length; i++) {
    const c = part[i];
    if (c === "\\" && part[i + 1] === "/") {
      if (heading === undefined) target += "/"; else heading += "/";
      i++;
    } else if (c === "/" && heading === undefined) {
      heading = "";
    } else if (heading === undefined) target += c;
    else heading += c;
  }
  const link = { target: collapse(target) };
  if (heading !== undefined && collapse(heading) !== "") link.heading = collapse(heading);
  if (alias) link.alias = alias;
  if (link.target === "" && link.heading === undefined) return null;
  return link;
}

function collapse(text) {
  return text.trim().replace(/\s+/gu, " ");
}

// The highlight colours: one of five circles right after the opening "==".
export const highlightCircles = {
  green: "\u{1F7E2}", red: "\u{1F534}", blue: "\u{1F535}", yellow: "\u{1F7E1}", purple: "\u{1F7E3}",
};
const circleColours = new Map(Object.entries(highlightCircles).map(([colour, circle]) => [circle, colour]));
const highlightPattern = /==(\u{1F7E2}|\u{1F534}|\u{1F535}|\u{1F7E1}|\u{1F7E3})?(\uFE0F)?(?=[^\s=])(.*?[^\s=])==/gu;

export const calloutTypes = ["note", "tip", "important", "warning", "caution"];
export const calloutMarker = /^(\s*>\s*)(\[!([A-Za-z]+)\])[ \t]*/;

// The callout a quote's first line opens, in offsets of the line: the marker "[!TYPE]" and the
// end of the blanks after it. An unknown type is a note.
export function calloutOf(text) {
  const m = calloutMarker.exec(text);
  if (!m) return null;
  const type = calloutTypes.includes(m[3].toLowerCase()) ? m[3].toLowerCase() : "note";
  return { type, markFrom: m[1].length, markTo: m[1].length + m[2].length, end: m[0].length };
}

export function calloutLabel(type) {
  return type[0].toUpperCase() + type.slice(1);
}

// How many lines the front matter takes at the top of the note: "---", then everything up to
// the next line that reads "---" after trimming; 0 without a closing line.
export function frontMatterLines(lines) {
  if (lines.length < 2 || lines[0].trim() !== "---") return 0;
  for (let n = 1; n < lines.length; n++) {
    if (lines[n].trim() === "---") return n + 1;
  }
  return 0;
}

const isSpace = (c) => c !== undefined && /\s/u.test(c);
const isAlphanumeric = (c) => c !== undefined && /[\p{L}\p{N}]/u.test(c);

// Underlines "~text~" of a line: the note parser's pairing of emphasis runs ("*", "_", "~",
// "=", each closed only by a run of its own length), of which the single tildes underline.
// `mask[i]` says that unit i is markup (code, math, links' targets, escapes).
export function lineUnderlines(text, mask) {
  const found = [];
  const stack = [];
  const n = text.length;
  for (let i = 0; i < n;) {
    const c = text[i];
    if (mask[i] || (c !== "*" && c !== "_" && c !== "~" && c !== "=")) {
      i += 1;
      continue;
    }
    let d = i;
    while (d < n && text[d] === c && !mask[d]) d++;
    const length = d - i;
    const fits = c === "=" ? length === 2 : length <= (c === "~" ? 2 : 3);
    if (!fits) {
      i = d;
      continue;
    }
    const before = i > 0 ? text[i - 1] : undefined;
    const afterNonSpace = d < n && !isSpace(text[d]);
    const push = () => stack.push({ c, start: i, length });
    const close = () => {
      for (let k = stack.length - 1; k >= 0 && k >= stack.length - 64; k--) {
        const opener = stack[k];
        if (opener.c !== c || opener.length !== length) continue;
        if (c === "~" && length === 1) found.push({ from: opener.start, to: d });
        stack.length = k;
        return true;
      }
      return false;
    };
    if (before === undefined || isSpace(before)) {
      if (afterNonSpace) push();
    } else if (c !== "_") {
      if (!close() && afterNonSpace) push();
    } else if (afterNonSpace) {
      // No emphasis inside words.
      const mayOpen = !isAlphanumeric(before);
      if (isAlphanumeric(text[d])) {
        if (mayOpen) push();
      } else if (!close() && mayOpen) push();
    } else {
      close();
    }
    i = d;
  }
  return found.sort((a, b) => a.from - b.from);
}

// The extras of one document line (`line`: from, to, text) outside code and math blocks, in
// document offsets, each { kind, from, to, ... }:
//   wiki { link, inner }, math { content, display, source }, highlight { open, colour },
//   underline {}, tag { path }.
// `tree` is the Markdown syntax tree the line belongs to; `inMathBlock` skips inline math.
export function lineExtras(tree, line, inMathBlock = false) {
  const { text } = line;
  const spans = [];
  wikiLinkPattern.lastIndex = 0;
  for (let m; (m = wikiLinkPattern.exec(text));) {
    const from = line.from + m.index;
    const link = parseWikiLink(m[1]);
    if (!link || inCode(tree, from)) continue;
    spans.push({ kind: "wiki", from, to: from + m[0].length, link, inner: m[1] });
  }
  if (text.includes("$") && !inMathBlock) {
    for (const span of lineMath(text)) {
      const from = line.from + span.from;
      if (inCode(tree, from)) continue;
      spans.push({ kind: "math", from, to: line.from + span.to, content: span.content, display: span.display,
        source: text.slice(span.from, span.to) });
    }
  }
  if (text.includes("==")) {
    highlightPattern.lastIndex = 0;
    for (let h; (h = highlightPattern.exec(text));) {
      const from = line.from + h.index;
      if (inCode(tree, from)) continue;
      const open = 2 + (h[1] ? h[1].length : 0) + (h[2] ? h[2].length : 0);
      spans.push({ kind: "highlight", from, to: from + h[0].length, open,
        colour: h[1] ? circleColours.get(h[1]) : "plain" });
    }
  }
  if (text.includes("~")) {
    for (const u of lineUnderlines(text, lineMask(tree, line, { escapes: true }))) {
      spans.push({ kind: "underline", from: line.from + u.from, to: line.from + u.to });
    }
  }
  for (const tag of treeLineTags(tree, line)) spans.push({ kind: "tag", ...tag });
  return spans.sort((a, b) => a.from - b.from || b.to - a.to);
}
