// The export page: window.morvelinExport.render(request) lays one note out in this document, in
// its printed form, and answers {html, headings} with the headings in document order. The note
// is read by the editor's own parser and its reading of the note format's extras, so that a
// printed note shows what the editor shows.
import { markdownLanguage } from "@codemirror/lang-markdown";

import { findMathBlocks, typeset } from "./math.js";
import { calloutLabel, calloutOf, frontMatterLines, inCode, lineExtras } from "./noteformat.js";

const parser = markdownLanguage.parser;
const themePrefix = "--mv-";
const attachmentPrefix = "morvelin-asset://attachment/";
const thumbnailPrefix = "morvelin-asset://thumbnail/";
// Syntax the editor's parser knows that the note format does not: read as text.
const textNodes = new Set(["Subscript", "Superscript", "Emoji"]);

function escapeHTML(text) {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Only addresses a reader can follow safely keep their form; anything with script goes.
function safeHref(href) {
  const trimmed = href.trim();
  if (/^(javascript|vbscript|data):/i.test(trimmed)) return "";
  return trimmed;
}

// The text with [from, to) turned into blanks, line feeds kept: the same offsets, read by the
// Markdown parser as blank lines.
function blanked(text, from, to) {
  return text.slice(0, from) + text.slice(from, to).replace(/[^\n]/g, " ") + text.slice(to);
}

class Renderer {
  constructor(request) {
    this.text = request.text ?? "";
    this.sources = request.attachmentSources ?? {};
    this.wikiLinks = request.wikiLinks ?? [];
    this.noteId = request.noteId ?? "";
    // Rich text keeps formulas as MathML, which its converter reads; a page draws them itself.
    this.mathOutput = request.mode === "richText" ? "mathml" : "htmlAndMathml";
    this.headings = [];
  }

  slice(node) {
    return this.text.slice(node.from, node.to);
  }

  children(node) {
    const list = [];
    for (let child = node.firstChild; child; child = child.nextSibling) list.push(child);
    return list;
  }

  // Front matter and math blocks are taken out before the Markdown is parsed; the note format's
  // extras are found line by line in the rest, as the editor finds them.
  prepare() {
    const lines = this.text.split("\n");
    this.lineStarts = [];
    let at = 0;
    for (const line of lines) {
      this.lineStarts.push(at);
      at += line.length + 1;
    }
    const frontMatter = frontMatterLines(lines);
    const bodyFrom = frontMatter < lines.length ? this.lineStarts[frontMatter] : this.text.length;
    this.frontMatter = frontMatter > 2 ? lines.slice(1, frontMatter - 1).join("\n") : "";
    let source = frontMatter ? blanked(this.text, 0, bodyFrom) : this.text;
    let tree = parser.parse(source);
    this.mathBlocks = findMathBlocks(lines, frontMatter).filter((b) => !inCode(tree, b.from));
    if (this.mathBlocks.length) {
      for (const b of this.mathBlocks) source = blanked(source, b.from, b.to);
      tree = parser.parse(source);
    }
    this.tree = tree;
    this.mathAt = 0;
    this.spans = [];
    let block = 0;
    let wiki = 0;
    for (let n = frontMatter; n < lines.length; n++) {
      const from = this.lineStarts[n];
      while (block < this.mathBlocks.length && this.mathBlocks[block].to < from) block++;
      if (block < this.mathBlocks.length && this.mathBlocks[block].from <= from) continue;
      for (const span of lineExtras(tree, { from, to: from + lines[n].length, text: lines[n] })) {
        // The request names the wiki links' targets in the order they stand in the text.
        if (span.kind === "wiki") span.index = wiki++;
        this.spans.push(span);
      }
    }
  }

  // The extras that lie wholly inside [from, to), in order.
  spansIn(from, to) {
    let lo = 0;
    let hi = this.spans.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.spans[mid].from < from) lo = mid + 1; else hi = mid;
    }
    const found = [];
    for (let i = lo; i < this.spans.length && this.spans[i].from < to; i++) {
      if (this.spans[i].to <= to) found.push(this.spans[i]);
    }
    return found;
  }

  // The inline content between `from` and `to`, with the node's marks skipped. An extra of the
  // note format is taken before the Markdown inside it; a highlight or underline whose marks
  // would cut a Markdown element in two is left as text.
  inline(node, from = node.from, to = node.to) {
    const kids = this.children(node).filter((c) => c.to > from && c.from < to && !textNodes.has(c.name));
    const crosses = (span) => kids.some((c) => (c.from >= span.from && c.from < span.to && c.to > span.to) ||
      (c.from < span.from && c.to > span.from && c.to < span.to));
    const spans = this.spansIn(from, to).filter((span) =>
      (span.kind !== "highlight" && span.kind !== "underline") || !crosses(span));
    let out = "";
    let pos = from;
    let k = 0;
    let s = 0;
    while (pos < to) {
      while (k < kids.length && kids[k].from < pos) k++;
      while (s < spans.length && spans[s].from < pos) s++;
      const kid = kids[k];
      const span = spans[s];
      if (span && (!kid || span.from <= kid.from)) {
        out += escapeHTML(this.text.slice(pos, span.from));
        out += this.extra(node, span);
        pos = span.to;
      } else if (kid) {
        out += escapeHTML(this.text.slice(pos, kid.from));
        out += this.inlineNode(kid);
        pos = kid.to;
      } else {
        out += escapeHTML(this.text.slice(pos, to));
        pos = to;
      }
    }
    return out;
  }

  extra(node, span) {
    switch (span.kind) {
      case "wiki":
        return this.wikiLink(span);
      case "math":
        return this.math(span.content, span.source, span.display, "span");
      case "highlight":
        return `<mark class="mv-highlight mv-highlight-${span.colour}">${this.inline(node, span.from + span.open, span.to - 2)}</mark>`;
      case "underline":
        return `<u class="mv-underline">${this.inline(node, span.from + 1, span.to - 1)}</u>`;
      case "tag":
        return `<span class="mv-tag">${escapeHTML(this.text.slice(span.from, span.to))}</span>`;
      default:
        return escapeHTML(this.text.slice(span.from, span.to));
    }
  }

  math(tex, source, display, element) {
    const html = typeset(tex, display, this.mathOutput);
    if (html === null) {
      const tag = element === "div" ? "pre" : "code";
      return `<${tag} class="mv-math-error">${escapeHTML(source)}</${tag}>`;
    }
    // KaTeX's own markup: the TeX is escaped and no command may run script (trust is off).
    return `<${element} class="mv-math${display ? " mv-math-display" : ""}">${html}</${element}>`;
  }

  wikiLink(span) {
    const { link, inner } = span;
    const target = this.wikiLinks[span.index];
    const label = escapeHTML(link.alias ?? (link.heading && !link.target ? link.heading : link.target || inner));
    if (target && typeof target.href === "string" && safeHref(target.href)) {
      return `<a class="mv-wikilink" href="${escapeHTML(safeHref(target.href))}">${label}</a>`;
    }
    return `<span class="mv-wikilink">${label}</span>`;
  }

  linkParts(node) {
    const url = node.getChild("URL");
    const marks = node.getChildren("LinkMark");
    const labelFrom = marks.length ? marks[0].to : node.from;
    const labelTo = marks.length > 1 ? marks[1].from : node.to;
    let address = url ? this.slice(url) : "";
    if (address.startsWith("<") && address.endsWith(">")) address = address.slice(1, -1);
    return { address, labelFrom, labelTo };
  }

  // An attachment's source when the address names one of the note's files.
  attachmentSource(address) {
    let name = address;
    try {
      name = decodeURIComponent(address);
    } catch {
      // keeps the address as written
    }
    if (Object.prototype.hasOwnProperty.call(this.sources, name)) return { name, source: this.sources[name] };
    if (Object.prototype.hasOwnProperty.call(this.sources, address)) return { name: address, source: this.sources[address] };
    return null;
  }

  inlineNode(node) {
    switch (node.name) {
      case "Emphasis":
        return `<em>${this.inline(node, node.from + 1, node.to - 1)}</em>`;
      case "StrongEmphasis":
        return `<strong>${this.inline(node, node.from + 2, node.to - 2)}</strong>`;
      case "Strikethrough":
        return `<del>${this.inline(node, node.from + 2, node.to - 2)}</del>`;
      case "InlineCode": {
        const marks = node.getChildren("CodeMark");
        const from = marks.length ? marks[0].to : node.from;
        const to = marks.length > 1 ? marks[marks.length - 1].from : node.to;
        return `<code>${escapeHTML(this.text.slice(from, to))}</code>`;
      }
      case "Link": {
        const { address, labelFrom, labelTo } = this.linkParts(node);
        const label = this.inline(node, labelFrom, labelTo);
        const attachment = this.attachmentSource(address);
        if (attachment) {
          // Inside the application a file's preview comes from the thumbnail cache.
          const preview = attachment.source.startsWith(attachmentPrefix)
            ? `<img class="mv-thumbnail" alt="" src="${escapeHTML(thumbnailPrefix + attachment.source.slice(attachmentPrefix.length))}">`
            : "";
          return `<a class="mv-attachment" href="${escapeHTML(attachment.source)}">${preview}${label || escapeHTML(attachment.name)}</a>`;
        }
        const href = safeHref(address);
        return href ? `<a href="${escapeHTML(href)}">${label}</a>` : label;
      }
      case "Image": {
        const { address, labelFrom, labelTo } = this.linkParts(node);
        const alt = escapeHTML(this.text.slice(labelFrom, labelTo));
        const attachment = this.attachmentSource(address);
        const src = attachment ? attachment.source : safeHref(address);
        return src ? `<img src="${escapeHTML(src)}" alt="${alt}">` : alt;
      }
      case "Autolink": {
        const url = node.getChild("URL");
        const href = safeHref(url ? this.slice(url) : "");
        return href ? `<a href="${escapeHTML(href)}">${escapeHTML(href)}</a>` : "";
      }
      case "URL": {
        const href = safeHref(this.slice(node));
        return href ? `<a href="${escapeHTML(href)}">${escapeHTML(this.slice(node))}</a>` : escapeHTML(this.slice(node));
      }
      case "Escape":
        return escapeHTML(this.slice(node).slice(1));
      case "HardBreak":
        return "<br>";
      case "Entity":
        return this.slice(node);
      case "Comment":
      case "QuoteMark":
        // Comments (an attachment's options among them) are hidden in the note format; a quote's
        // marks on its later lines are no part of its words.
        return "";
      default:
        return escapeHTML(this.slice(node));
    }
  }

  heading(level, contentHTML, contentText) {
    const anchor = `h-${this.headings.length + 1}`;
    this.headings.push({ level, text: contentText, anchor });
    return `<h${level} id="${anchor}">${contentHTML}</h${level}>\n`;
  }

  // The heading's words as the reader sees them, for the outline.
  visibleText(html) {
    const scratch = document.createElement("div");
    scratch.innerHTML = html;
    return (scratch.textContent ?? "").replace(/\s+/g, " ").trim();
  }

  // The math blocks that stand before `limit`, each as a block of its own (an item of a list).
  mathBefore(limit, inList) {
    let out = "";
    while (this.mathAt < this.mathBlocks.length && this.mathBlocks[this.mathAt].from < limit) {
      const b = this.mathBlocks[this.mathAt++];
      const html = this.math(b.content, this.text.slice(b.from, b.to), true, "div");
      out += inList ? `<li class="mv-math-item">${html}</li>\n` : `${html}\n`;
    }
    return out;
  }

  blocks(node, nodes = this.children(node)) {
    const inList = node.name === "BulletList" || node.name === "OrderedList";
    let out = "";
    for (const child of nodes) out += this.mathBefore(child.from, inList) + this.block(child);
    return out + this.mathBefore(node.name === "Document" ? Infinity : node.to, inList);
  }

  lineAt(pos) {
    let lo = 0;
    let hi = this.lineStarts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.lineStarts[mid] <= pos) lo = mid; else hi = mid - 1;
    }
    const from = this.lineStarts[lo];
    const end = this.text.indexOf("\n", from);
    return { from, text: this.text.slice(from, end < 0 ? this.text.length : end) };
  }

  // A quote, or a callout when its first line opens with "[!TYPE]": the type's name and the
  // rest of that line stand as its title, as the editor shows them, in the type's colours.
  blockquote(node) {
    const parts = this.children(node).filter((c) => c.name !== "QuoteMark");
    const first = this.lineAt(node.from);
    const callout = calloutOf(first.text);
    if (!callout) return `<blockquote>\n${this.blocks(node, parts)}</blockquote>\n`;
    const markerEnd = first.from + callout.end;
    const lineEnd = first.from + first.text.length;
    const rest = parts.filter((c) => c.to > markerEnd);
    const opening = rest[0] && rest[0].from < markerEnd && rest[0].name === "Paragraph" ? rest.shift() : null;
    const title = opening ? this.inline(opening, markerEnd, Math.min(lineEnd, opening.to)).trim() : "";
    const words = opening && opening.to > lineEnd + 1 ? this.inline(opening, lineEnd + 1, opening.to).trim() : "";
    return `<blockquote class="mv-callout mv-callout-${callout.type}">\n` +
      `<p class="mv-callout-title"><strong>${calloutLabel(callout.type)}</strong>${title ? ` ${title}` : ""}</p>\n` +
      `${words ? `<p>${words}</p>\n` : ""}${this.blocks(node, rest)}</blockquote>\n`;
  }

  block(node) {
    const name = node.name;
    if (name.startsWith("ATXHeading")) {
      const level = Number(name.slice(10));
      const marks = node.getChildren("HeaderMark");
      const from = marks.length ? marks[0].to : node.from;
      const to = marks.length > 1 ? marks[marks.length - 1].from : node.to;
      const html = this.inline(node, from, to).trim();
      return this.heading(level, html, this.visibleText(html));
    }
    if (name.startsWith("SetextHeading")) {
      const level = Number(name.slice(13));
      const mark = node.getChild("HeaderMark");
      const html = this.inline(node, node.from, mark ? mark.from : node.to).trim();
      return this.heading(level, html, this.visibleText(html));
    }
    switch (name) {
      case "Paragraph":
        return `<p>${this.inline(node)}</p>\n`;
      case "Blockquote":
        return this.blockquote(node);
      case "BulletList":
        return `<ul>\n${this.blocks(node)}</ul>\n`;
      case "OrderedList":
        return `<ol>\n${this.blocks(node)}</ol>\n`;
      case "ListItem": {
        const parts = this.children(node).filter((c) => c.name !== "ListMark");
        const task = parts.find((c) => c.name === "Task");
        if (task) {
          const marker = task.getChild("TaskMarker");
          const done = marker && /x/i.test(this.slice(marker));
          const rest = this.blocks(node, parts.filter((c) => c !== task));
          const body = this.inline(task, marker ? marker.to : task.from, task.to).trim();
          return `<li class="mv-todo"><input type="checkbox" disabled${done ? " checked" : ""}> ${body}${rest}</li>\n`;
        }
        const tight = parts.length === 1 && parts[0].name === "Paragraph";
        return `<li>${tight ? this.inline(parts[0]) : this.blocks(node, parts)}</li>\n`;
      }
      case "FencedCode": {
        const code = node.getChild("CodeText");
        const info = node.getChild("CodeInfo");
        const language = info ? ` class="language-${escapeHTML(this.slice(info))}"` : "";
        return `<pre><code${language}>${escapeHTML(code ? this.slice(code) : "")}</code></pre>\n`;
      }
      case "CodeBlock": {
        const lines = this.slice(node).split("\n").map((line) => line.replace(/^( {4}|\t)/, ""));
        return `<pre><code>${escapeHTML(lines.join("\n"))}</code></pre>\n`;
      }
      case "HorizontalRule":
        return "<hr>\n";
      case "Table":
        return this.table(node);
      case "CommentBlock":
        return "";
      case "HTMLBlock":
      case "ProcessingInstructionBlock":
        // Raw markup of a note is shown as text: the page never runs what a note carries.
        return `<p>${escapeHTML(this.slice(node))}</p>\n`;
      case "LinkReference":
        return "";
      default:
        return this.children(node).length ? this.blocks(node) : "";
    }
  }

  table(node) {
    const row = (r, cell) =>
      `<tr>${r.getChildren("TableCell").map((c) => `<${cell}>${this.inline(c).trim()}</${cell}>`).join("")}</tr>\n`;
    const header = node.getChild("TableHeader");
    const rows = node.getChildren("TableRow");
    return `<table>\n${header ? `<thead>${row(header, "th")}</thead>\n` : ""}<tbody>\n${rows.map((r) => row(r, "td")).join("")}</tbody>\n</table>\n`;
  }

  render() {
    this.prepare();
    const data = this.frontMatter ? `<pre class="mv-front-matter"><code>${escapeHTML(this.frontMatter)}</code></pre>\n` : "";
    return data + this.blocks(this.tree.topNode);
  }
}

// The custom properties the last look set, for the standalone document.
let lookVariables = new Map();

function applyLook(request) {
  const root = document.documentElement;
  lookVariables = new Map();
  for (const name of [...root.style]) {
    if (name.startsWith(themePrefix)) root.style.removeProperty(name);
  }
  for (const [name, value] of Object.entries(request.theme ?? {})) {
    if (name.startsWith(themePrefix) && typeof value === "string") {
      root.style.setProperty(name, value);
      lookVariables.set(name, value);
    }
  }
  root.dataset.appearance = request.appearance === "dark" ? "dark" : "light";
  const t = request.typography ?? {};
  const px = (v) => (typeof v === "number" && Number.isFinite(v) ? `${v}px` : "");
  const number = (v) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "");
  const font = (v) => (typeof v === "string" && v && !/[;{}<>\\"\n\r]/.test(v) ? `"${v}", ` : "");
  const set = (name, value) => {
    if (value) {
      root.style.setProperty(name, value);
      lookVariables.set(name, value);
    } else {
      root.style.removeProperty(name);
    }
  };
  set("--mv-export-font-size", px(t.fontSize));
  set("--mv-export-line-height", number(t.lineHeight));
  set("--mv-export-line-width", typeof t.lineWidth === "number" && t.lineWidth > 0 ? `${t.lineWidth}em` : "");
  set("--mv-export-paragraph-spacing", typeof t.paragraphSpacing === "number" ? `${t.paragraphSpacing}em` : "");
  set("--mv-export-paragraph-indent", typeof t.paragraphIndent === "number" ? `${t.paragraphIndent}em` : "");
  const text = font(t.fontText);
  set("--mv-export-font-text", text ? `${text}sans-serif` : "");
  const heading = font(t.fontHeading);
  set("--mv-export-font-heading", heading ? `${heading}sans-serif` : "");
  const code = font(t.fontCode);
  set("--mv-export-font-code", code ? `${code}monospace` : "");
}

// Resolves once every image of the note has loaded or failed, so that a print shows them.
function imagesSettled(main) {
  const pending = [...main.querySelectorAll("img")].filter((img) => !img.complete);
  return Promise.all(pending.map((img) => new Promise((resolve) => {
    img.addEventListener("load", resolve, { once: true });
    img.addEventListener("error", () => {
      // A file without a preview keeps only its name.
      if (img.classList.contains("mv-thumbnail")) img.remove();
      resolve();
    }, { once: true });
  })));
}

const escapeText = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// The bytes of a file beside the page as a data: address, or null when it cannot be read.
function dataURL(url, type) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open("GET", url);
    request.responseType = "arraybuffer";
    request.onload = () => {
      if (request.status !== 200 && request.status !== 0) return resolve(null);
      const bytes = new Uint8Array(request.response);
      let binary = "";
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      resolve(`data:${type};base64,${btoa(binary)}`);
    };
    request.onerror = () => resolve(null);
    request.send();
  });
}

const isMathSheet = (sheet) => /katex(\.min)?\.css$/.test(sheet.href ?? "");

// The faces the laid-out note has loaded, as "family|weight|style".
function loadedFaces() {
  const faces = new Set();
  for (const face of document.fonts) {
    if (face.status === "loaded") faces.add(`${face.family.replace(/["']/g, "")}|${face.weight}|${face.style}`);
  }
  return faces;
}

// A math font the note uses, carried in the document itself so that its formulas look the same
// without the application; the faces it does not use stay out.
async function embeddedFace(rule, sheet, faces) {
  const style = rule.style;
  const family = style.getPropertyValue("font-family").replace(/["']/g, "").trim();
  const weight = style.getPropertyValue("font-weight").trim() || "normal";
  const fontStyle = style.getPropertyValue("font-style").trim() || "normal";
  const key = (w) => `${family}|${w}|${fontStyle}`;
  if (!faces.has(key(weight)) && !faces.has(key(weight === "normal" ? "400" : weight === "bold" ? "700" : weight))) {
    return null;
  }
  const woff2 = /url\(["']?([^"')]+\.woff2)["']?\)/.exec(style.getPropertyValue("src"));
  if (!woff2) return null;
  const source = await dataURL(new URL(woff2[1], sheet.href).href, "font/woff2");
  if (!source) return null;
  return `@font-face { font-family: "${family}"; font-weight: ${weight}; font-style: ${fontStyle}; ` +
    `font-display: block; src: url("${source}") format("woff2"); }`;
}

// The note as a file of its own: an HTML5 document that names its encoding and title and carries
// the export style sheet with the request's theme and typography (and, for a note with math, the
// formulas' styles and fonts), so that it opens the same in any browser, offline.
async function standaloneDocument(fragment, hasMath) {
  const root = document.documentElement;
  const rules = [];
  const faces = hasMath ? loadedFaces() : new Set();
  for (const sheet of document.styleSheets) {
    const mathSheet = isMathSheet(sheet);
    if (mathSheet && !hasMath) continue;
    for (const rule of sheet.cssRules) {
      if (mathSheet && rule instanceof CSSFontFaceRule) {
        const face = await embeddedFace(rule, sheet, faces);
        if (face) rules.push(face);
      } else {
        rules.push(rule.cssText);
      }
    }
  }
  if (lookVariables.size) {
    rules.push(`:root { ${[...lookVariables].map(([name, value]) => `${name}: ${value};`).join(" ")} }`);
  }
  // Nothing in a rule may end the style element early.
  const css = rules.join("\n").replace(/<\//g, "<\\/");
  const appearance = root.dataset.appearance === "dark" ? "dark" : "light";
  return (
    "<!DOCTYPE html>\n" +
    `<html lang="${escapeText(root.lang || "en")}" data-appearance="${appearance}">\n` +
    "<head>\n<meta charset=\"utf-8\">\n" +
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
    `<title>${escapeText(document.title)}</title>\n` +
    `<style>\n${css}\n</style>\n</head>\n<body>\n` +
    `<main class="mv-export">\n${fragment}</main>\n</body>\n</html>\n`
  );
}

// The fragment other programs get on the clipboard: they have no KaTeX style sheet to hide one of
// its two forms of each formula, so only the MathML stays, without the TeX source it carries,
// which a reader of plain HTML shows as text whatever inline style hides it.
function portableFragment(fragment) {
  if (!fragment.includes("katex-html")) return fragment;
  const scratch = document.createElement("template");
  scratch.innerHTML = fragment;
  for (const extra of scratch.content.querySelectorAll(".katex-html, annotation")) extra.remove();
  return scratch.innerHTML;
}

async function render(request) {
  if (!request || typeof request !== "object") throw new Error("render: the request must be an object");
  if (typeof request.text !== "string") throw new Error('render: "text" must be a string');
  const renderer = new Renderer(request);
  const fragment = renderer.render();
  applyLook(request);
  document.title = typeof request.title === "string" && request.title ? request.title : "Untitled";
  const main = document.querySelector("main.mv-export");
  main.innerHTML = fragment;
  await imagesSettled(main);
  const hasMath = main.querySelector(".katex") !== null;
  if (hasMath) {
    // A print shows the formulas in their own fonts: laying the note out starts their loads.
    void main.offsetHeight;
    await document.fonts.ready;
  }
  return {
    html: `<main class="mv-export">\n${portableFragment(fragment)}</main>\n`,
    headings: renderer.headings,
    document: await standaloneDocument(fragment, hasMath),
  };
}

window.morvelinExport = { render };
