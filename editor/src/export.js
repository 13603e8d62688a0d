// The export page: window.morvelinExport.render(request) lays one note out in this document, in
// its printed form, and answers {html, headings} with the headings in document order.
import { GFM, parser as baseParser } from "@lezer/markdown";

import { parseWikiLink } from "./markdownview.js";

const parser = baseParser.configure(GFM);
const themePrefix = "--mv-";
const attachmentPrefix = "morvelin-asset://attachment/";
const thumbnailPrefix = "morvelin-asset://thumbnail/";
const wikiPattern = /\[\[((?:[^\]\\]|\\.)+?)\]\]/g;
const tagPattern = /(^|[\s(])#([\p{L}\p{N}_][\p{L}\p{N}_\-/]*)/gu;

function escapeHTML(text) {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Only addresses a reader can follow safely keep their form; anything with script goes.
function safeHref(href) {
  const trimmed = href.trim();
  if (/^(javascript|vbscript|data):/i.test(trimmed)) return "";
  return trimmed;
}

class Renderer {
  constructor(request) {
    this.text = request.text ?? "";
    this.sources = request.attachmentSources ?? {};
    this.wikiLinks = request.wikiLinks ?? [];
    this.noteId = request.noteId ?? "";
    this.wikiIndex = 0;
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

  blocks(node) {
    return this.children(node).map((child) => this.block(child)).join("");
  }

  // The inline content between `from` and `to`, with the node's marks skipped. A wiki link is
  // taken whole before the Markdown inside its brackets is looked at.
  inline(node, from = node.from, to = node.to) {
    const wikis = [];
    for (const match of this.text.slice(from, to).matchAll(wikiPattern)) {
      wikis.push({ from: from + match.index, to: from + match.index + match[0].length, inner: match[1] });
    }
    const kids = this.children(node).filter((child) => child.to > from && child.from < to);
    let out = "";
    let pos = from;
    let k = 0;
    let w = 0;
    while (pos < to) {
      while (k < kids.length && kids[k].from < pos) k++;
      while (w < wikis.length && wikis[w].from < pos) w++;
      const kid = kids[k];
      const wiki = wikis[w];
      if (wiki && (!kid || wiki.from <= kid.from)) {
        out += this.tags(this.text.slice(pos, wiki.from));
        out += this.wikiLink(wiki.inner);
        pos = wiki.to;
      } else if (kid) {
        out += this.tags(this.text.slice(pos, kid.from));
        out += this.inlineNode(kid);
        pos = kid.to;
      } else {
        out += this.tags(this.text.slice(pos, to));
        pos = to;
      }
    }
    return out;
  }

  tags(text) {
    let out = "";
    let last = 0;
    for (const match of text.matchAll(tagPattern)) {
      const start = match.index + match[1].length;
      out += escapeHTML(text.slice(last, start));
      out += `<span class="mv-tag">#${escapeHTML(match[2])}</span>`;
      last = match.index + match[0].length;
    }
    return out + escapeHTML(text.slice(last));
  }

  wikiLink(inner) {
    const link = parseWikiLink(inner);
    if (!link) return escapeHTML(`[[${inner}]]`);
    const target = this.wikiLinks[this.wikiIndex++];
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
      default:
        return this.tags(this.slice(node));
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
        return `<blockquote>${this.children(node).filter((c) => c.name !== "QuoteMark").map((c) => this.block(c)).join("")}</blockquote>\n`;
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
          const rest = parts.filter((c) => c !== task).map((c) => this.block(c)).join("");
          const body = this.inline(task, marker ? marker.to : task.from, task.to).trim();
          return `<li class="mv-todo"><input type="checkbox" disabled${done ? " checked" : ""}> ${body}${rest}</li>\n`;
        }
        const tight = parts.length === 1 && parts[0].name === "Paragraph";
        return `<li>${tight ? this.inline(parts[0]) : parts.map((c) => this.block(c)).join("")}</li>\n`;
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
      case "HTMLBlock":
      case "CommentBlock":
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
    const tree = parser.parse(this.text);
    return this.blocks(tree.topNode);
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

// The note as a file of its own: an HTML5 document that names its encoding and title and carries
// the export style sheet with the request's theme and typography, so that it opens the same in
// any browser, offline.
function standaloneDocument(fragment) {
  const root = document.documentElement;
  const rules = [];
  for (const sheet of document.styleSheets) {
    for (const rule of sheet.cssRules) rules.push(rule.cssText);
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
  return {
    html: `<main class="mv-export">\n${fragment}</main>\n`,
    headings: renderer.headings,
    document: standaloneDocument(fragment),
  };
}

window.morvelinExport = { render };
