// The note editor page: one CodeMirror view, the note it shows, and the messages with the host.
import {
  Annotation, ChangeSet, EditorSelection, EditorState, StateEffect, Transaction,
} from "@codemirror/state";
import {
  EditorView, drawSelection, highlightActiveLine, highlightSpecialChars, keymap,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import {
  HighlightStyle, codeFolding, ensureSyntaxTree, foldEffect, foldKeymap, foldedRanges,
  syntaxHighlighting, syntaxTreeAvailable, unfoldEffect,
} from "@codemirror/language";
import { closeSearchPanel, highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { tags } from "@lezer/highlight";

import { connect, installDelivery, post } from "./bridge.js";
import {
  MessageError, array, boolean, finiteNumber, integer, object, optional, string,
} from "./fields.js";
import {
  findOccurrences, highlightDecorations, highlightField, highlightedRanges, setHighlights,
} from "./highlight.js";
import { defaultPageSettings, paint, readSettingsMessage } from "./look.js";
import { completionResults, hostCompletions } from "./completion.js";
import { readTagIcons, setTagIcons, tagIconTable } from "./tagicons.js";
import { formatAt, markdownView, viewSettingsChanged } from "./markdownview.js";
import { noteMarkdown } from "./markdownparse.js";
import { commandRunner } from "./commands.js";
import { parseForFoldKey, parsedFoldRanges } from "./folding.js";
import { attachmentCommand, attachments } from "./attachments.js";
import { headingMenus } from "./headingmenu.js";
import { blockMenus, menuAnchors } from "./blockmenus.js";

const protocolVersion = 5;
// How long the page waits for answers before it counts them as missing, below the host's own
// waits: a loadNote waits for the batch in flight, then for the hand-over of unsaved text (3 s
// at most together); a freeze waits for its batches (the host gives it 3 s).
const inflightTimeoutMs = 1000;
// What is typed goes to the host in one batch at most this often, whether or not the batches
// before are answered: a burst costs the host one journal write for many keys, and a page whose
// answers wait behind its own keys (the browser runs input first) still hands every key over as
// it takes it.
const batchIntervalMs = 100;
const answerTimeoutMs = 2000;
const freezeFlushTimeoutMs = 2500;

// Marks the transactions that carry the host's own text (external changes), which are never
// reported back and pass a freeze.
const fromHost = Annotation.define();
// Marks the transactions that put a loaded note in place of the one before.
const replacing = Annotation.define();

const settings = defaultPageSettings();

// What a freshly loaded document starts with.
function shownNote(id, revision, readOnly) {
  return {
    id,
    revision,
    readOnly,
    editedSinceLoad: false,
    lastAckedTxId: undefined,
    sent: [], // batches posted and not yet answered, oldest first: { txId, changes, generation, settled }
    nextBase: revision, // the baseRevision of the next batch: the revision once those are taken
    pending: null, // ChangeSet composed since the batch in flight was posted
    halted: false, // the host refused a batch: report nothing more until the next loadNote
    frozen: false, // frozen for closing: no edits
    frozenBy: undefined, // the request id of the freeze that holds the page
  };
}

// The note the page shows and where its edits stand with the host.
const note = {
  ...shownNote("", 0, true),
  generation: 0, // counts documents; answers for an older one change nothing
  handingOver: false, // unsaved text is on its way to the host: no batches
  lastHandOver: false, // the last try of a hand-over: no edits either
  typedDuringHandOver: null, // ChangeSet typed since the text on its way was taken
  freeze: null, // { requestId, noteId, reason, cancel(reason) } while a freeze waits for its answer
  reloading: false, // the shown note loads again and waits for answers: no new batches
};

let view = null;
// Whether another window has the keyboard, and whether the text box had it when it went.
let pageBehind = false;
let refocus = false;
// Where each block menu opened, by menu id.
const anchors = menuAnchors();
let txCounter = 0;

function newId() {
  txCounter += 1;
  return typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `tx-${Date.now()}-${txCounter}`;
}

function hasUnackedText() {
  return note.sent.length > 0 || note.pending !== null;
}

// The newest batch on its way, or null.
function lastSent() {
  return note.sent.length ? note.sent[note.sent.length - 1] : null;
}

function editsBlocked() {
  return note.readOnly || note.frozen || note.lastHandOver || note.id === "";
}

// ---- Change batches ------------------------------------------------------------------------

let lastPostAt = 0;
let postTimer = null;

// Posts what was typed since the last batch once `batchIntervalMs` passed since the last post
// (at once when `now`). The host answers batches in the order they leave, each taking the
// revision the one before it made.
function postBatch(now = false) {
  if (!note.pending || note.halted || note.reloading || note.handingOver || note.id === "") return;
  const wait = now ? 0 : lastPostAt + batchIntervalMs - performance.now();
  if (wait > 0) {
    if (postTimer === null) {
      postTimer = setTimeout(() => {
        postTimer = null;
        postBatch();
      }, wait);
    }
    return;
  }
  lastPostAt = performance.now();
  const batch = {
    txId: newId(),
    changes: note.pending,
    baseRevision: note.nextBase,
    generation: note.generation,
    settled: null,
  };
  note.pending = null;
  note.nextBase += 1;
  note.sent.push(batch);
  const message = {
    type: "changes",
    noteId: note.id,
    txId: batch.txId,
    baseRevision: batch.baseRevision,
    revision: batch.baseRevision + 1,
    changeSet: batch.changes.toJSON(),
  };
  batch.settled = post(message).then(
    (reply) => batchAnswered(batch, reply),
    (error) => batchFailed(batch, error),
  );
}

function batchAnswered(batch, reply) {
  const at = note.sent.indexOf(batch);
  if (batch.generation !== note.generation || at < 0) return;
  const status = reply && reply.status;
  if ((status === "acked" || status === "duplicate") && Number.isSafeInteger(reply.revision)) {
    // An external change that arrived before this answer already moved the revision on.
    note.revision = Math.max(note.revision, reply.revision);
    note.lastAckedTxId = batch.txId;
    note.sent.splice(0, at + 1);
    postBatch();
    return;
  }
  if (status === "needsFullText") {
    // The text stays as typed; the host sends the note again and the text is handed over then.
    note.halted = true;
    return;
  }
  batchFailed(batch, new Error(`unexpected answer ${JSON.stringify(reply)}`));
}

function batchFailed(batch, error) {
  if (batch.generation !== note.generation || !note.sent.includes(batch) || note.halted) return;
  note.halted = true;
  // The host reloads the note on an error; the typed text is handed over before that load.
  reportError(`changes ${batch.txId} not taken: ${error.message}`, error.stack);
}

function localEdit(changes) {
  note.pending = note.pending ? note.pending.compose(changes) : changes;
  if (note.handingOver) {
    const typed = note.typedDuringHandOver;
    note.typedDuringHandOver = typed ? typed.compose(changes) : changes;
  }
  note.editedSinceLoad = true;
  postBatch();
}

// Settles the batch in flight, or gives up after `timeoutMs`.
async function settleInflight(timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  while (note.sent.length && !note.halted) {
    const left = deadline - performance.now();
    if (left <= 0) return;
    await Promise.race([lastSent().settled, delay(left)]);
  }
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- Errors --------------------------------------------------------------------------------

let readyPosted = false;
const earlyErrors = [];

function reportError(message, stack) {
  const error = { type: "error", message: String(message) };
  if (typeof stack === "string" && stack) error.stack = stack;
  if (!readyPosted) {
    earlyErrors.push(error);
    return;
  }
  post(error).catch(() => {});
}

window.addEventListener("error", (event) => {
  reportError(event.message || "script error", event.error && event.error.stack);
});
window.addEventListener("unhandledrejection", (event) => {
  const reason = event.reason;
  reportError(reason instanceof Error ? reason.message : String(reason), reason && reason.stack);
});

// ---- Selection and scroll, at most one report each per frame ------------------------------

const reported = { anchor: -1, head: -1, scrollTop: -1, noteId: null };
let frameRequested = false;

let formatDirty = false;

function scheduleReport() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    reportPosition();
  });
}

function reportPosition() {
  if (note.id === "" || note.halted || !view) return;
  const { anchor, head } = view.state.selection.main;
  if (reported.noteId !== note.id || anchor !== reported.anchor || head !== reported.head) {
    Object.assign(reported, { anchor, head, noteId: note.id });
    post({ type: "selectionChanged", noteId: note.id, anchor, head }).catch(() => {});
  }
  if (formatDirty) {
    formatDirty = false;
    post({ type: "formatState", noteId: note.id, ...formatAt(view.state) }).catch(() => {});
  }
  const scrollTop = Math.max(0, view.scrollDOM.scrollTop);
  if (scrollTop !== reported.scrollTop) {
    reported.scrollTop = scrollTop;
    post({ type: "scrollChanged", noteId: note.id, scrollTop }).catch(() => {});
  }
}

// ---- The editor ----------------------------------------------------------------------------

const markdownHighlight = HighlightStyle.define([
  { tag: tags.heading, fontWeight: "700", fontFamily: "var(--page-font-heading, inherit)" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: [tags.link, tags.url], color: "var(--mv-color-link)" },
  { tag: tags.monospace, fontFamily: "var(--page-font-code, ui-monospace, monospace)",
    backgroundColor: "var(--mv-color-code-bg)" },
  { tag: tags.quote, color: "var(--mv-color-quote)" },
  { tag: [tags.processingInstruction, tags.meta], color: "var(--mv-color-secondary)" },
  { tag: tags.keyword, color: "var(--mv-color-code-keyword)" },
  { tag: tags.string, color: "var(--mv-color-code-string)" },
  { tag: tags.number, color: "var(--mv-color-code-number)" },
  { tag: tags.comment, color: "var(--mv-color-code-comment)" },
]);

// Edits refused while the note is read-only, frozen or being handed over: the host's own
// changes pass, so that the page follows the note.
const editGuard = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || tr.annotation(fromHost) || !editsBlocked()) return tr;
  return [];
});

const reporter = EditorView.updateListener.of((update) => {
  // A loaded note starts where the host put it: nothing to tell it yet.
  if (update.transactions.some((tr) => tr.annotation(replacing))) return;
  if (update.selectionSet || update.docChanged) {
    formatDirty = true;
    scheduleReport();
    if (settings.typewriterMode) queueMicrotask(centreCaret);
  }
});

// The folds as last told to the host (or as the host gave them), as JSON.
let reportedFolds = "[]";

const foldReporter = EditorView.updateListener.of((update) => {
  const foldChange = update.transactions.some((tr) => tr.effects.some((e) => e.is(foldEffect) || e.is(unfoldEffect)));
  if (!foldChange && !(update.docChanged && reportedFolds !== "[]")) return;
  const folds = currentFolds(update.state);
  const json = JSON.stringify(folds);
  if (json === reportedFolds) return;
  reportedFolds = json;
  const fromLoad = update.transactions.every((tr) => tr.annotation(fromHost) && !tr.docChanged);
  if (fromLoad || note.id === "") return;
  post({ type: "foldState", noteId: note.id, folds }).catch(() => {});
});

function centreCaret() {
  if (!view) return;
  view.dispatch({ effects: EditorView.scrollIntoView(view.state.selection.main.head, { y: "center" }) });
}

// Asked of the host only while completion is on and the shown note takes edits.
const completions = hostCompletions({
  enabled: () => settings.autocomplete && !editsBlocked(),
  noteId: () => note.id,
});

function openLink(request) {
  if (note.id === "") return;
  post({ type: "openLink", noteId: note.id, ...request }).catch(() => {});
}

// The host shows its link panel for the link at the caret or the selection.
function requestHeadingMenu(menu) {
  if (note.id === "") return;
  anchors.remember(menu.menuId, view.state.doc.line(menu.line).from);
  post({ type: "headingMenu", noteId: note.id, ...menu }).catch(() => {});
}

// Table and callout menus; their commands come back with the menu id and act where it opened.
function requestBlockMenu(type, fields, pos) {
  if (note.id === "") return;
  const menuId = newId();
  anchors.remember(menuId, pos);
  post({ type, noteId: note.id, menuId, ...fields }).catch(() => {});
}

// The text box is named by the note's title, as its first line reads without heading marks.
const accessibleName = EditorView.contentAttributes.compute(["doc"], (state) => {
  const first = state.doc.line(1).text.replace(/^\s{0,3}#{1,6}\s+/, "").trim();
  return { "aria-label": first === "" ? "Note" : first.slice(0, 200) };
});

function extensions(readOnly) {
  return [
    EditorState.lineSeparator.of("\n"), // only line feeds break lines: "\r" stays in the text
    EditorState.readOnly.of(readOnly),
    EditorView.lineWrapping,
    EditorView.contentAttributes.of({
      spellcheck: "true", autocorrect: "on", "aria-describedby": "editor-keys",
    }),
    accessibleName,
    highlightSpecialChars(),
    history(),
    drawSelection(),
    highlightActiveLine(),
    codeFolding(),
    noteMarkdown(),
    syntaxHighlighting(markdownHighlight),
    markdownView(settings, openLink),
    attachments(() => note.id, () => !editsBlocked()),
    headingMenus(() => settings.showHeadingLevels, newId, requestHeadingMenu),
    blockMenus(requestBlockMenu),
    anchors.extension,
    search({ top: true }),
    highlightSelectionMatches(),
    highlightField,
    completions,
    keymap.of([
      ...defaultKeymap, ...historyKeymap,
      { key: "Ctrl-Shift-[", mac: "Cmd-Alt-[", run: parseForFoldKey }, ...foldKeymap,
      ...searchKeymap, indentWithTab,
    ]),
    editGuard,
    reporter,
    foldReporter,
  ];
}

// A selection offset inside the text and never between the halves of a surrogate pair.
function clampOffset(text, offset) {
  let at = Math.min(Math.max(0, offset), text.length);
  if (at > 0 && at < text.length) {
    const before = text.charCodeAt(at - 1);
    const after = text.charCodeAt(at);
    if (before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff) at -= 1;
  }
  return at;
}

// A fold entry's hash: FNV-1a over the UTF-16 units of the line, as eight hex digits.
function lineHash(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

// The folded lines as fold entries (line counted from 1, hash of its text).
function currentFolds(state = view.state) {
  const folds = [];
  foldedRanges(state).between(0, state.doc.length, (from) => {
    const line = state.doc.lineAt(from);
    folds.push({ line: line.number, hash: lineHash(line.text) });
  });
  return folds;
}

function restoreFolds(entries) {
  const { doc } = view.state;
  const lines = [];
  for (const entry of entries) {
    if (!entry || !Number.isSafeInteger(entry.line) || typeof entry.hash !== "string") continue;
    if (entry.line < 1 || entry.line > doc.lines) continue;
    const line = doc.line(entry.line);
    if (lineHash(line.text) === entry.hash) lines.push(line);
  }
  if (!lines.length) return;
  const ranges = parsedFoldRanges(view, lines);
  if (ranges.length) {
    view.dispatch({ effects: ranges.map((range) => foldEffect.of(range)), annotations: fromHost.of(true) });
  }
}

// ---- Messages from the host ----------------------------------------------------------------

function readSelection(message) {
  const selection = optional(message, "selection", object);
  if (selection === undefined) return undefined;
  const wrapped = { type: "loadNote selection", ...selection };
  return { anchor: integer(wrapped, "anchor"), head: integer(wrapped, "head") };
}

function shown(noteId) {
  return note.id !== "" && noteId === note.id;
}

// The host's acked reply once it holds the text, or null. An acked revision above the text's
// base means the host took the text as this page's own edit. Keys typed meanwhile are kept in
// `typedDuringHandOver`, except on the `last` try, which takes none.
async function handOverUnsavedText(last) {
  // Batches still on their way are answered before this: unless one was refused, the host holds
  // their text at the revision they lead to.
  const message = { type: "recoveryText", noteId: note.id,
    baseRevision: note.halted ? note.revision : note.nextBase, text: view.state.doc.toString() };
  if (note.id === "" || note.revision < 0) return null;
  note.handingOver = true;
  note.lastHandOver = last;
  note.typedDuringHandOver = null;
  try {
    const reply = await Promise.race([post(message), delay(answerTimeoutMs).then(() => null)]);
    return reply && reply.status === "acked" ? reply : null;
  } catch {
    return null;
  } finally {
    note.handingOver = false;
    note.lastHandOver = false;
  }
}

// Hands the unsaved text over until the host holds all of it: what is typed while one hand-over
// is on its way goes with the next, and the third takes no keys. The last reply, or null.
async function handOverAll() {
  let reply = null;
  for (let round = 1; round <= 3 && hasUnackedText(); round += 1) {
    reply = await handOverUnsavedText(round === 3);
    const typed = note.typedDuringHandOver;
    note.typedDuringHandOver = null;
    if (!reply || !Number.isSafeInteger(reply.revision) || reply.revision <= note.revision) break;
    // The host holds the text at that revision; only what was typed since is left to send.
    Object.assign(note, { revision: reply.revision, nextBase: reply.revision, sent: [],
      pending: typed, halted: false, generation: note.generation + 1 });
  }
  return reply;
}

let loadsStarted = 0;

async function loadNote(message) {
  const noteId = string(message, "noteId");
  const text = string(message, "text");
  const revision = integer(message, "revision");
  const readOnly = boolean(message, "readOnly");
  const selection = readSelection(message);
  const scrollTop = optional(message, "scrollTop", finiteNumber);
  const foldState = optional(message, "foldState", array) ?? [];

  const load = ++loadsStarted;
  // The note shown until now keeps sending its edits while another note comes: its session
  // takes them, and handing them over whole would make a copy of the note. Loaded again, the
  // same note would have them refused while the load is on its way, and a note the host releases
  // of (the empty document) takes no more batches: they wait for the hand-over.
  note.reloading = noteId === note.id || noteId === "";
  // The revision at which the host took this note's unsaved text as the page's own edit.
  let takenAt = null;
  try {
    postBatch(true); // what was typed before the load goes to the host in one more batch
    if (note.sent.length && !note.halted) await settleInflight(inflightTimeoutMs);
    if (hasUnackedText()) {
      const before = note.revision;
      const handedOver = await handOverAll();
      if (handedOver && noteId === note.id && note.revision > before) takenAt = note.revision;
      if (!handedOver) {
        const blocked = `Reload blocked: the text of note ${note.id} could not be handed over`;
        note.reloading = false;
        postBatch(); // edits typed while it waited go on to the host as before
        reportError(blocked);
        throw new Error(blocked);
      }
    }
  } finally {
    if (load === loadsStarted) note.reloading = false;
  }
  // A later loadNote overtook this one while it waited: the later one decides.
  if (load !== loadsStarted) return;

  endFreezeWait("reloaded");
  // The host took the page's text as its own edit after it sent this load: the page already
  // shows the note as the host has it, newer than the load's text.
  if (takenAt !== null && takenAt > revision && readOnly === note.readOnly) {
    Object.assign(note, shownNote(noteId, takenAt, readOnly),
      { generation: note.generation + 1, editedSinceLoad: note.editedSinceLoad,
        pending: note.pending });
    postBatch(); // what was typed during the hand-over
    return;
  }
  Object.assign(note, shownNote(noteId, revision, readOnly), { generation: note.generation + 1 });

  const anchor = selection ? clampOffset(text, selection.anchor) : 0;
  const head = selection ? clampOffset(text, selection.head) : anchor;
  // The new document starts where the host last saw it, or at its top, never at the offset of
  // the note before. Scrolled while the old lines are still laid out, which costs no layout;
  // a position further down than the old text reaches is set again below.
  const target = scrollTop ?? 0;
  view.scrollDOM.scrollTop = target;
  reportedFolds = "[]";
  replaceDocument(text, EditorSelection.single(anchor, head), readOnly);
  Object.assign(reported, { anchor, head, noteId, scrollTop: -1 });
  restoreFolds(foldState);
  // Set again once the view has measured its lines, which moves what the estimate placed.
  const generation = note.generation;
  if (target > 0) view.scrollDOM.scrollTop = target;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (note.generation === generation) view.scrollDOM.scrollTop = target;
  }));
}

// Puts `text` in place of the document with every field, plugin and the undo history started
// afresh (undo never reaches the previous document). Unlike a new state, the view keeps what it
// measured of its lines, so that a long note is laid out once instead of twice.
function replaceDocument(text, selection, readOnly) {
  anchors.clear();
  // A find panel is made for one note: its replace fields follow that note's read-only state.
  closeSearchPanel(view);
  const spec = { annotations: [fromHost.of(true), replacing.of(true), Transaction.addToHistory.of(false)],
    filter: false };
  // Without its extensions for a moment, the state forgets what they held.
  const cleared = view.state.update({
    ...spec, effects: StateEffect.reconfigure.of([EditorState.lineSeparator.of("\n")]),
  });
  const loaded = cleared.state.update({
    ...spec,
    changes: { from: 0, to: cleared.state.doc.length, insert: text },
    selection,
    effects: StateEffect.reconfigure.of(extensions(readOnly)),
  });
  // As one array: given as two arguments they are read as specs of a single transaction from
  // the old state, which keeps every field, the undo history of the note before included.
  view.dispatch([cleared, loaded]);
}

function applyExternalChange(message) {
  const noteId = string(message, "noteId");
  const revision = integer(message, "revision");
  const json = array(message, "changeSet");
  if (!shown(noteId)) throw new MessageError(`applyExternalChange: note ${noteId} is not shown`);
  let changes;
  try {
    changes = ChangeSet.fromJSON(json);
  } catch (error) {
    throw new MessageError(`applyExternalChange: malformed change set (${error.message})`);
  }
  const docLength = view.state.doc.length;
  const sent = note.sent.length
    ? note.sent.map((batch) => batch.changes).reduce((all, changes) => all.compose(changes))
    : null;
  const local = sent ? (note.pending ? sent.compose(note.pending) : sent) : note.pending;
  let apply;
  if (!local) {
    if (changes.length !== docLength) throw lengthMismatch(changes.length, docLength);
    apply = changes;
  } else if (sent && sent.newLength === changes.length) {
    // The host took the batches on their way and then this change: only later edits are ahead
    // of it, and the next batch starts from its revision.
    apply = note.pending ? changes.map(note.pending) : changes;
    if (note.pending) note.pending = note.pending.map(changes, true);
    note.nextBase = revision;
  } else if (local.length === changes.length) {
    // The change was made before the host saw the edits in flight; the host refuses those and
    // reloads the note, so the page only shows the change and stops reporting.
    apply = changes.map(local);
    note.halted = true;
  } else {
    throw lengthMismatch(changes.length, local.length);
  }
  view.dispatch({
    changes: apply,
    // Kept out of the undo history, which maps its own entries through it.
    annotations: [fromHost.of(true), Transaction.addToHistory.of(false)],
  });
  note.revision = revision;
  if (!local) note.nextBase = revision;
}

function lengthMismatch(expected, actual) {
  return new MessageError(`applyExternalChange: the change set is for a text of ${expected} units, ` +
    `the note has ${actual}`);
}

async function sha256Hex(text) {
  if (!crypto.subtle) throw new Error("checksum: Web Crypto is not available on this page");
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

// Keys not yet sent are no drift: they go to the host first, ahead of the answer; while the page
// holds some it cannot send (a batch was refused), it answers with no digest (the host can tell
// nothing from it), instead of one of a text the host cannot have yet.
async function requestChecksum(message) {
  const requestId = string(message, "requestId");
  postBatch(true);
  // The note of the text digested: another may be loaded while the digest is taken.
  const noteId = note.id;
  const sha256 = note.pending ? "" : await sha256Hex(view.state.doc.toString());
  await post({ type: "checksum", requestId, noteId, sha256 });
}

// ---- Freezing before a window closes --------------------------------------------------------

function endFreezeWait(reason) {
  if (note.freeze) note.freeze.cancel(reason);
}

function composing() {
  return view.composing || view.compositionStarted;
}

async function answerFreeze(requestId, noteId, result) {
  const answer = { type: "frozenForClose", requestId, noteId, ok: result.ok,
    editedSinceLoad: note.editedSinceLoad };
  if (result.ok) answer.sha256 = await sha256Hex(view.state.doc.toString());
  if (note.lastAckedTxId !== undefined) answer.lastAckedTxId = note.lastAckedTxId;
  if (!result.ok) answer.reason = result.reason;
  await post(answer);
}

async function freezeForClose(message) {
  const requestId = string(message, "requestId");
  const noteId = string(message, "noteId");
  if (requestId === "") throw new MessageError("freezeForClose: empty requestId");
  endFreezeWait("superseded");
  if (!shown(noteId)) return answerFreeze(requestId, noteId, { ok: false, reason: "notShown" });
  if (composing()) return answerFreeze(requestId, noteId, { ok: false, reason: "composing" });
  if (note.halted) return answerFreeze(requestId, noteId, { ok: false, reason: "halted" });

  note.frozen = true;
  let wake;
  const woken = new Promise((resolve) => { wake = resolve; });
  const wait = { requestId, noteId, reason: null, cancel: (reason) => { wait.reason = reason; wake(); } };
  note.freeze = wait;
  // The answer follows once every batch is answered; the delivery itself ends at once.
  (async () => {
    let timedOut = false;
    const deadline = delay(freezeFlushTimeoutMs).then(() => { timedOut = true; });
    let outcome = null;
    while (outcome === null) {
      if (wait.reason) outcome = wait.reason;
      else if (timedOut) outcome = "timeout";
      else if (note.halted) outcome = "halted";
      else if (!hasUnackedText()) outcome = "ok";
      else if (!note.sent.length) {
        postBatch(true);
        if (!note.sent.length) outcome = "halted";
      } else {
        postBatch(true);
        await Promise.race([lastSent().settled, deadline, woken]);
      }
    }
    if (note.freeze === wait) note.freeze = null;
    if (outcome === "ok") {
      note.frozenBy = requestId;
      await answerFreeze(requestId, noteId, { ok: true });
      return;
    }
    // Nothing was frozen: the page goes on taking edits unless a newer freeze holds it.
    if (!note.freeze) note.frozen = false;
    await answerFreeze(requestId, noteId, { ok: false, reason: outcome });
  })().catch((error) => reportError(`frozenForClose failed: ${error.message}`, error.stack));
}

function unfreeze(message) {
  const requestId = string(message, "requestId");
  const noteId = string(message, "noteId");
  if (!shown(noteId)) return;
  if (note.freeze && note.freeze.requestId === requestId) {
    note.freeze.cancel("unfrozen");
    note.freeze = null;
    note.frozen = false;
  } else if (note.frozenBy === requestId && !note.freeze) {
    note.frozenBy = undefined;
    note.frozen = false;
  }
}

// ---- The rest of the host's messages -----------------------------------------------------

// Scrolls `offset` to the top of the view: animated unless the user asked for reduced motion.
let smoothUntil = 0;
function scrollToOffset(offset) {
  if (!settings.reduceMotion) {
    view.scrollDOM.style.scrollBehavior = "smooth";
    const until = (smoothUntil = performance.now() + 800);
    setTimeout(() => {
      if (smoothUntil === until) view.scrollDOM.style.scrollBehavior = "";
    }, 800);
  }
  view.dispatch({ effects: EditorView.scrollIntoView(offset, { y: "start", yMargin: 16 }) });
}

function headingStarts() {
  const tree = ensureSyntaxTree(view.state, view.state.doc.length, 500);
  const starts = [];
  if (!tree) return starts;
  tree.iterate({
    enter(node) {
      if (/^(ATXHeading|SetextHeading)\d$/.test(node.name)) {
        starts.push(node.from);
        return false;
      }
      return undefined;
    },
  });
  return starts;
}

function scrollToHeading(message) {
  const noteId = string(message, "noteId");
  const index = integer(message, "index");
  if (!shown(noteId)) return;
  const starts = headingStarts();
  if (index < 0 || index >= starts.length) return; // a heading that is gone
  scrollToOffset(starts[index]);
}

function selectRange(message) {
  const noteId = string(message, "noteId");
  const anchor = integer(message, "anchor");
  const head = integer(message, "head");
  if (!shown(noteId)) return;
  const text = view.state.doc.toString();
  view.dispatch({
    selection: EditorSelection.single(clampOffset(text, anchor), clampOffset(text, head)),
    scrollIntoView: true,
  });
}

function searchHighlight(message) {
  const noteId = string(message, "noteId");
  const query = string(message, "query");
  const terms = array(message, "terms");
  if (!terms.every((t) => typeof t === "string")) {
    throw new MessageError('searchHighlight: "terms" must hold strings only');
  }
  if (!shown(noteId)) return;
  const wanted = terms.length ? terms : query.split(/\s+/);
  const ranges = findOccurrences(view.state.doc.toString(), wanted);
  view.dispatch({ effects: setHighlights.of(highlightDecorations(ranges)) });
  if (ranges.length) scrollToOffset(ranges[0][0]);
}

function setSettings(message) {
  Object.assign(settings, readSettingsMessage(message));
  paint(settings);
  view.dispatch({ effects: viewSettingsChanged.of(null) });
  if (settings.typewriterMode) centreCaret();
}

const commands = commandRunner({
  noteId: () => note.id,
  menuPosition: (menuId) => anchors.position(menuId),
  readOnly: () => editsBlocked(),
  post: (message) => post(message).catch(() => {}),
  openLink,
});
// A drop's or paste's links land where the files were dropped, however the text moved since.
commands.setInsertWithId((target, insertId, text) =>
  attachmentCommand(target, "insertText", { args: { text, insertId } }, () => !editsBlocked()),
);

const handlers = {
  loadNote,
  applyExternalChange,
  setRevision(message) {
    const noteId = string(message, "noteId");
    const revision = integer(message, "revision");
    if (shown(noteId)) {
      note.revision = revision;
      if (!hasUnackedText()) note.nextBase = revision;
    }
  },
  requestChecksum,
  searchHighlight,
  applyCommand(message) {
    commands.apply(view, string(message, "name"), optional(message, "args", object) ?? {});
  },
  scrollToHeading,
  completionResults,
  tagIcons(message) { setTagIcons(view, readTagIcons(message)); },
  setSettings,
  selectRange,
  freezeForClose,
  unfreeze,
  focus() {
    if (pageBehind) refocus = true;
    else view.focus();
  },
};

// Handles one host message; the promise settles when it is carried out, and rejects (a failed
// send for the host) when the message is refused. A refused message changes nothing.
async function receive(message) {
  if (message === null || typeof message !== "object" || Array.isArray(message)) {
    throw new MessageError("a host message must be a JSON object");
  }
  const type = message.type;
  if (typeof type !== "string") throw new MessageError('a host message needs a string "type"');
  if (!Object.prototype.hasOwnProperty.call(handlers, type)) {
    throw new MessageError(`unknown host message type ${type}`);
  }
  await handlers[type](message);
}

// What the page holds, for its tests and for diagnostics.
function inspect() {
  return {
    noteId: note.id,
    revision: note.revision,
    readOnly: note.readOnly,
    text: view.state.doc.toString(),
    selection: { anchor: view.state.selection.main.anchor, head: view.state.selection.main.head },
    frozen: note.frozen,
    halted: note.halted,
    composing: composing(),
    folds: currentFolds(),
    highlights: highlightedRanges(view.state),
    scrollTop: view.scrollDOM.scrollTop,
    settings: JSON.parse(JSON.stringify(settings)),
    tagIcons: tagIconTable(),
    // Whether the note is parsed as far as it is shown, and so drawn with every mark (a long
    // note is parsed further only as it scrolls).
    parsed: syntaxTreeAvailable(view.state, view.viewport.to),
  };
}

// The text the host has not acknowledged, for the host to take before it loads the page again.
// Synchronous and cheap: it is asked of a page that may be far behind.
function unsent() {
  if (note.id === "" || !hasUnackedText()) return null;
  return { noteId: note.id, baseRevision: note.revision, text: view.state.doc.toString() };
}

async function start() {
  view = new EditorView({
    state: EditorState.create({ doc: "", extensions: extensions(true) }),
    parent: document.getElementById("editor"),
    // Edits leave for the host before the view parses and redraws for them.
    dispatchTransactions(transactions, editorView) {
      for (const tr of transactions) {
        if (tr.docChanged && !tr.annotation(fromHost)) localEdit(tr.changes);
      }
      editorView.update(transactions);
    },
  });
  view.scrollDOM.addEventListener("scroll", scheduleReport, { passive: true });
  // A page without the keyboard (another window has it) has no focused text box: assistive
  // technologies would find two focused elements. It takes the keyboard back with the page.
  // A request for the keyboard that comes while another window has it (a load finishing behind
  // a dialog) waits for the page to get it back, or the text box would say it is focused again.
  window.addEventListener("blur", () => {
    pageBehind = true;
    if (document.activeElement !== view.contentDOM) return;
    refocus = true;
    view.contentDOM.blur();
  });
  window.addEventListener("focus", () => {
    pageBehind = false;
    if (refocus && !view.hasFocus) view.focus();
    refocus = false;
  });
  paint(settings);
  installDelivery(receive);
  window.__morvelin.inspect = inspect;
  window.__morvelin.unsent = unsent;
  await connect();
  await post({ type: "ready", version: protocolVersion });
  readyPosted = true;
  for (const error of earlyErrors.splice(0)) post(error).catch(() => {});
}

start().catch((error) => {
  reportError(`the editor page did not start: ${error.message}`, error.stack);
});
