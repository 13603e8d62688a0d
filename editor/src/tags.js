// Tags in a line, read the way the note parser reads them: "#word", "#parent/child" and the
// closed "#two words#", never inside code, math, comments, links' targets, wiki links or URLs.
import { syntaxTree } from "@codemirror/language";
import { lineMath } from "./math.js";

const whitespace = /\s/u;
const punctuation = /[\p{Pc}\p{Pd}\p{Ps}\p{Pe}\p{Pi}\p{Pf}\p{Po}]/u;
const asciiTerminators = new Set(Array.from("\t\n\u000b\f\r \"`!#'()*,.;<=>?[\\]{}~"));

function isSpace(c) {
  return whitespace.test(c);
}

function isTerminator(c) {
  if (c.codePointAt(0) < 0x80) return asciiTerminators.has(c);
  return isSpace(c) || punctuation.test(c);
}

function mayPrecede(c) {
  return isSpace(c) || c === "(" || c === "|";
}

function mayFollowHash(c) {
  return !isSpace(c) && c !== "#" && c !== "\ufe0f" && c !== "\u20e3";
}

function isTrailingTrim(c) {
  return c === "+" || c === ":" || c === "|";
}

// One part per "/": trimmed, inner white space as one space; empty parts dropped.
export function normalizedPath(text) {
  return text.split("/").map((part) => part.trim().replace(/\s+/gu, " "))
    .filter((part) => part !== "").join("/");
}

function hasNonNumeric(name) {
  return /[^0-9./:]/u.test(name);
}

function hasNonSeparator(name) {
  return /[^\-./]/u.test(name);
}

// `chars` holds the line's scalars, `mask[i]` whether scalar i is inline markup.
function closingHash(chars, mask, p, tableRow) {
  for (let k = p + 1; k < chars.length; k++) {
    if (mask[k] || (tableRow && chars[k] === "|")) return -1;
    if (chars[k] !== "#") continue;
    const before = chars[k - 1];
    if (!isSpace(before) &&
        (k + 1 === chars.length || isTerminator(chars[k + 1]) || isTrailingTrim(chars[k + 1]))) {
      return k;
    }
    if (mayPrecede(before) && k + 1 < chars.length && !mask[k + 1] && mayFollowHash(chars[k + 1])) {
      return -1;
    }
  }
  return -1;
}

// The tags of one line as { from, to, path } in scalar indexes.
export function scanTags(chars, mask, tableRow = false) {
  const found = [];
  const n = chars.length;
  let p = 0;
  while (p < n) {
    const opens = chars[p] === "#" && p + 1 < n && (p === 0 || mayPrecede(chars[p - 1])) &&
      mayFollowHash(chars[p + 1]);
    if (!opens || mask[p] || mask[p + 1]) {
      p += 1;
      continue;
    }
    const k = closingHash(chars, mask, p, tableRow);
    if (k >= 0) {
      const path = normalizedPath(chars.slice(p + 1, k).join(""));
      if (path !== "") found.push({ from: p, to: k + 1, path });
      p = k + 1;
      continue;
    }
    let end = p + 1;
    while (end < n && !mask[end] && !isTerminator(chars[end]) && !(tableRow && chars[end] === "|")) end++;
    while (end > p + 1 && isTrailingTrim(chars[end - 1])) end--;
    const path = normalizedPath(chars.slice(p + 1, end).join(""));
    if (path !== "" && hasNonNumeric(path) && hasNonSeparator(path)) found.push({ from: p, to: end, path });
    p = end > p ? end : p + 1;
  }
  return found;
}

// Nodes whose text is markup, never prose with tags.
const maskedNodes = new Set(["InlineCode", "FencedCode", "CodeBlock", "URL", "Autolink", "HTMLTag",
  "Comment", "CommentBlock", "HTMLBlock", "LinkTitle"]);
export const wikiLinkPattern = /\[\[([^\[\]\n]+)\]\]/g;

// Which units of a document line are markup, never prose: code, URLs, comments, links' titles,
// wiki links and math as the note parser finds it ("$5 and $6" is prose); with `escapes`, the
// escaped characters too.
export function lineMask(tree, line, { escapes = false } = {}) {
  const text = line.text;
  const masked = new Uint8Array(text.length);
  const cover = (from, to) => masked.fill(1, Math.max(0, from), Math.min(text.length, to));
  tree.iterate({
    from: line.from,
    to: line.to,
    enter(node) {
      if (maskedNodes.has(node.name) || (escapes && node.name === "Escape")) {
        cover(node.from - line.from, node.to - line.from);
        return false;
      }
      return undefined;
    },
  });
  wikiLinkPattern.lastIndex = 0;
  for (let m; (m = wikiLinkPattern.exec(text));) cover(m.index, m.index + m[0].length);
  if (text.includes("$")) for (const span of lineMath(text)) cover(span.from, span.to);
  return masked;
}

// The tags of a document line ({ from, to, text }) of the syntax tree `tree`, in document offsets.
export function treeLineTags(tree, line) {
  const text = line.text;
  if (!text.includes("#")) return [];
  const masked = lineMask(tree, line);
  const tableRow = /^\s*\|/.test(text);
  // Scalars, with the offset each starts at.
  const chars = [];
  const starts = [];
  const mask = [];
  for (let i = 0; i < text.length;) {
    const c = String.fromCodePoint(text.codePointAt(i));
    chars.push(c);
    starts.push(i);
    mask.push(masked[i] === 1);
    i += c.length;
  }
  starts.push(text.length);
  return scanTags(chars, mask, tableRow).map((t) => ({
    from: line.from + starts[t.from], to: line.from + starts[t.to], path: t.path,
  }));
}

export function lineTags(state, line) {
  return treeLineTags(syntaxTree(state), line);
}
