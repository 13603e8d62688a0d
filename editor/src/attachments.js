// Attachments on the page: links to the note's files drawn as images, PDF previews or file chips;
// files dropped or pasted sent to the host as base-64 and their links inserted where they
// landed; attachment links that travel with copied, cut and pasted text.
import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType } from "@codemirror/view";

import { post } from "./bridge.js";
import { MessageError, optional, string } from "./fields.js";

// The protocol's limits, on the files' own sizes.
export const maxFileBytes = 52_428_800;
export const maxDropBytes = 104_857_600;
// Marks text copied from a note, so that a paste knows where its attachments live.
export const noteClipboardType = "application/x-kivo-note";

// "![title](dest)" or "[title](dest)", then maybe the options comment "<!-- {...} -->".
const linkPattern = /(!?)\[((?:\\.|[^\]\\\n])*)\]\((<[^>\n]*>|[^()\s]*)\)([ \t]*<!--[ \t]*(\{[^\n]*?\})[ \t]*-->)?/g;

// The file a destination names, or null when it points anywhere but the note's own folder.
function fileNameOf(destination) {
  let inner = destination;
  if (inner.startsWith("<") && inner.endsWith(">")) inner = inner.slice(1, -1);
  if (inner === "" || /^[a-z][a-z0-9+.-]*:/i.test(inner) || /[/\\#?]/.test(inner)) return null;
  try {
    return decodeURIComponent(inner);
  } catch {
    return inner;
  }
}

function readOptions(json) {
  if (!json) return {};
  try {
    const parsed = JSON.parse(json);
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// Every attachment link of a text: UTF-16 offsets (end exclusive), the file, its kind.
export function attachmentLinks(text) {
  const links = [];
  linkPattern.lastIndex = 0;
  for (let match; (match = linkPattern.exec(text)); ) {
    const filename = fileNameOf(match[3]);
    if (filename === null) continue;
    links.push({
      from: match.index,
      to: match.index + match[0].length,
      filename,
      image: match[1] === "!",
      options: readOptions(match[5]),
      source: match[0],
    });
  }
  return links;
}

function assetURL(host, noteId, filename, query = "") {
  return `morvelin-asset://${host}/${encodeURIComponent(noteId)}/${encodeURIComponent(filename)}${query}`;
}

function isPDF(name) {
  return /\.pdf$/i.test(name);
}

class AttachmentWidget extends WidgetType {
  constructor(noteId, link, kind) {
    super();
    this.noteId = noteId;
    this.link = link;
    this.kind = kind; // "image", "pdf" or "chip"
  }
  eq(other) {
    return other.noteId === this.noteId && other.kind === this.kind && other.link.source === this.link.source &&
      other.link.from === this.link.from;
  }
  toDOM(view) {
    const { link, noteId } = this;
    let dom;
    const fillChip = (chip) => {
      chip.className = "mv-attachment-chip";
      const icon = document.createElement("img");
      icon.className = "mv-attachment-icon";
      icon.src = assetURL("thumbnail", noteId, link.filename, "?icon");
      icon.alt = "";
      icon.addEventListener("error", () => icon.remove());
      const name = document.createElement("span");
      name.className = "mv-attachment-name";
      name.textContent = link.filename;
      chip.replaceChildren(icon, name);
      if (typeof link.options.size === "string" || typeof link.options.size === "number") {
        const size = document.createElement("span");
        size.className = "mv-attachment-size";
        size.textContent = formatSize(Number(link.options.size));
        chip.append(size);
      }
    };
    if (this.kind === "image") {
      dom = document.createElement("img");
      dom.className = "mv-attachment-image";
      dom.src = assetURL("attachment", noteId, link.filename);
      dom.alt = link.filename;
      dom.draggable = false;
      // Once its size is known the lines below it move: the view measures again.
      dom.addEventListener("load", () => view.requestMeasure());
    } else if (this.kind === "pdf") {
      dom = document.createElement("span");
      dom.className = "mv-attachment-pdf";
      const preview = document.createElement("img");
      preview.src = assetURL("thumbnail", noteId, link.filename);
      preview.alt = link.filename;
      preview.draggable = false;
      preview.addEventListener("load", () => view.requestMeasure());
      // Without a preview image the file is shown as a chip.
      preview.addEventListener("error", () => {
        fillChip(dom);
        view.requestMeasure();
      });
      dom.append(preview);
    } else {
      dom = document.createElement("span");
      fillChip(dom);
    }
    dom.dataset.attachment = link.filename;
    dom.title = link.filename;
    // A widget whose link moved is drawn anew (eq compares the place), so its place is current.
    const where = () => ({ noteId, filename: link.filename, from: link.from, to: link.to, source: link.source });
    dom.addEventListener("mousedown", (event) => event.preventDefault());
    dom.addEventListener("click", (event) => {
      event.preventDefault();
      post({ type: "attachmentTap", ...where() }).catch(() => {});
    });
    dom.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      event.stopPropagation();
      post({ type: "attachmentMenu", ...where() }).catch(() => {});
    });
    dom.addEventListener("dblclick", (event) => {
      event.preventDefault();
      post({ type: "quickLook", noteId, filename: link.filename }).catch(() => {});
    });
    return dom;
  }
  ignoreEvent() {
    return true;
  }
}

export function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1000) return `${bytes} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

function widgetKind(link) {
  if (link.image) return "image";
  if (isPDF(link.filename) && String(link.options.preview) !== "false") return "pdf";
  return "chip";
}

// Links drawn as what they name, except on the lines the selection touches, where their text is
// edited.
function drawAttachments(noteId) {
  return ViewPlugin.fromClass(class {
    constructor(view) {
      this.decorations = this.build(view);
    }
    update(update) {
      if (update.docChanged || update.selectionSet || update.viewportChanged) this.decorations = this.build(update.view);
    }
    build(view) {
      const { state } = view;
      const touched = new Set();
      for (const range of state.selection.ranges) {
        const first = state.doc.lineAt(range.from).number;
        const last = state.doc.lineAt(range.to).number;
        for (let n = first; n <= last; n++) touched.add(n);
      }
      const ranges = [];
      for (const { from, to } of view.visibleRanges) {
        const start = state.doc.lineAt(from).from;
        const text = state.doc.sliceString(start, to);
        for (const link of attachmentLinks(text)) {
          const at = start + link.from;
          const line = state.doc.lineAt(at).number;
          if (touched.has(line) || touched.has(state.doc.lineAt(start + link.to).number)) continue;
          const placed = { ...link, from: at, to: start + link.to };
          ranges.push(Decoration.replace({ widget: new AttachmentWidget(noteId(), placed, widgetKind(placed)) }).range(at, placed.to));
        }
      }
      return Decoration.set(ranges, true);
    }
  }, { decorations: (plugin) => plugin.decorations });
}

// ---- drops and pastes waiting for their text

const addInsert = StateEffect.define();
const dropInsert = StateEffect.define();

// Where each outstanding drop or paste goes, moved along with the edits made meanwhile. A new
// document starts without any: answers for the old one insert nothing.
const pendingInserts = StateField.define({
  create: () => new Map(),
  update(value, tr) {
    let next = value;
    if (tr.docChanged && value.size) {
      next = new Map();
      for (const [id, pos] of value) next.set(id, tr.changes.mapPos(pos, 1));
    }
    for (const effect of tr.effects) {
      if (effect.is(addInsert)) {
        if (next === value) next = new Map(value);
        next.set(effect.value.id, effect.value.pos);
      } else if (effect.is(dropInsert)) {
        if (next === value) next = new Map(value);
        next.delete(effect.value);
      }
    }
    return next;
  },
});

let insertCounter = 0;
function newInsertId() {
  insertCounter += 1;
  return typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `insert-${Date.now()}-${insertCounter}`;
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error(`could not read ${file.name}`));
    reader.readAsDataURL(file);
  });
}

// Files dropped or pasted at `pos`: refused whole when too large, otherwise sent to be stored.
export async function sendFiles(view, noteId, files, pos) {
  const list = Array.from(files);
  if (!list.length || noteId === "") return;
  const tooLarge = list.filter((file) => file.size > maxFileBytes);
  const total = list.reduce((sum, file) => sum + file.size, 0);
  if (tooLarge.length || total > maxDropBytes) {
    const filenames = (tooLarge.length ? tooLarge : list).map((file) => file.name);
    await post({ type: "attachmentsRefused", noteId, filenames, reason: "tooLarge" });
    return;
  }
  const id = newInsertId();
  view.dispatch({ effects: addInsert.of({ id, pos }) });
  const items = [];
  for (const file of list) items.push({ filename: file.name, dataBase64: await readAsBase64(file) });
  await post({ type: "insertAttachments", noteId, insertId: id, items });
}

function selectedText(state) {
  return state.selection.ranges.filter((r) => !r.empty).map((r) => state.sliceDoc(r.from, r.to)).join("\n");
}

function handlers(noteId, editable) {
  return EditorView.domEventHandlers({
    dragover(event) {
      if (event.dataTransfer && Array.from(event.dataTransfer.types).includes("Files")) {
        event.preventDefault();
        return true;
      }
      return false;
    },
    drop(event, view) {
      const files = event.dataTransfer?.files;
      if (!files || !files.length) return false;
      event.preventDefault();
      if (!editable(view)) return true;
      const pos = view.posAtCoords({ x: event.clientX, y: event.clientY }) ?? view.state.selection.main.head;
      sendFiles(view, noteId(), files, pos).catch(() => {});
      return true;
    },
    paste(event, view) {
      const data = event.clipboardData;
      if (!data) return false;
      if (data.files && data.files.length) {
        event.preventDefault();
        if (!editable(view)) return true;
        const { from, to } = view.state.selection.main;
        if (to > from) view.dispatch({ changes: { from, to } });
        sendFiles(view, noteId(), data.files, from).catch(() => {});
        return true;
      }
      let copied = null;
      try {
        copied = JSON.parse(data.getData(noteClipboardType) || "null");
      } catch {
        copied = null;
      }
      const text = data.getData("text/plain");
      if (!copied || typeof copied.noteId !== "string" || copied.text !== text) return false;
      const items = attachmentLinks(text).map(({ from, to, filename }) => ({ from, to, filename }));
      if (!items.length) return false;
      event.preventDefault();
      if (!editable(view)) return true;
      const { from, to } = view.state.selection.main;
      const id = newInsertId();
      view.dispatch({ changes: to > from ? { from, to } : undefined, effects: addInsert.of({ id, pos: from }) });
      post({ type: "pasteAttachments", noteId: noteId(), insertId: id, sourceNoteId: copied.noteId, text, items })
        .catch(() => {});
      return true;
    },
    copy(event, view) {
      return copyWithAttachments(event, view, noteId(), false);
    },
    cut(event, view) {
      if (!editable(view)) return false;
      return copyWithAttachments(event, view, noteId(), true);
    },
  });
}

// Text with attachment links carries its note along; a cut also keeps its files from the sweep.
function copyWithAttachments(event, view, noteId, cut) {
  const text = selectedText(view.state);
  const links = attachmentLinks(text);
  if (!links.length || !event.clipboardData || noteId === "") return false;
  event.preventDefault();
  event.clipboardData.setData("text/plain", text);
  event.clipboardData.setData(noteClipboardType, JSON.stringify({ noteId, text }));
  if (cut) {
    view.dispatch({ changes: view.state.selection.ranges.filter((r) => !r.empty).map((r) => ({ from: r.from, to: r.to })), userEvent: "delete.cut" });
    post({ type: "cutAttachments", noteId, filenames: [...new Set(links.map((l) => l.filename))] }).catch(() => {});
  }
  return true;
}

// The extension: `noteId` and `editable` read the page's shown note.
export function attachments(noteId, editable) {
  return [pendingInserts, drawAttachments(noteId), handlers(noteId, editable)];
}

// ---- the host's commands that carry attachment text

function argumentsOf(message) {
  const args = optional(message, "args", (m, k) => {
    const value = m[k];
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      throw new MessageError(`applyCommand: "args" must be an object`);
    }
    return value;
  });
  return { type: message.type, ...(args ?? {}) };
}

// insertText; false for every other command.
export function attachmentCommand(view, name, message, editable) {
  if (name === "insertText") {
    const args = argumentsOf(message);
    const text = string(args, "text");
    const id = optional(args, "insertId", string);
    if (id !== undefined) {
      const pos = view.state.field(pendingInserts).get(id);
      // An answer for a drop of an earlier document, or one already answered.
      if (pos === undefined) return true;
      const changes = text && editable(view) ? { from: pos, insert: text } : undefined;
      view.dispatch({ changes, effects: dropInsert.of(id), userEvent: "input.paste" });
      return true;
    }
    if (!editable(view) || text === "") return true;
    view.dispatch(view.state.replaceSelection(text), { userEvent: "input.paste" });
    return true;
  }
  return false;
}

// What the page's tests read: the outstanding inserts.
export function pendingInsertIds(view) {
  return [...view.state.field(pendingInserts).keys()];
}
