// Completions from the host: tags after "#", note titles after "[[", headings after "[[Title/",
// emoji after ":". Every question goes to the host as requestCompletions; only the answer to the
// newest one is shown, older ones are dropped when they arrive.
import { autocompletion, completionKeymap, startCompletion } from "@codemirror/autocomplete";
import { keymap } from "@codemirror/view";
import { Prec } from "@codemirror/state";

import { post } from "./bridge.js";
import { MessageError, array, string } from "./fields.js";

// What precedes the caret on its line, for each kind: the query and where the replaced text
// starts (a tag's "#" and an emoji's ":" are replaced with the item, a link's brackets stay).
const triggers = [
  {
    kind: "heading",
    pattern: /\[\[((?:[^\]|/\\]|\\.)*)\/([^\]|]*)$/,
    // In a link's title "\/" stands for a slash.
    read: (m, at) => ({ noteTitle: m[1].replace(/\\\//g, "/"), query: m[2],
      from: at + m[0].length - m[2].length, link: true }),
  },
  {
    kind: "note",
    pattern: /\[\[((?:[^\]|/\\]|\\.)*)$/,
    read: (m, at) => ({ query: m[1], from: at + 2, link: true }),
  },
  {
    kind: "tag",
    pattern: /(^|[\s(])#([^\s#]*)$/u,
    read: (m, at) => ({ query: m[2], from: at + m[1].length, link: false }),
  },
  {
    kind: "emoji",
    pattern: /(^|[\s(]):([\p{L}\p{N}_+-]{2,})$/u,
    read: (m, at) => ({ query: m[2], from: at + m[1].length, link: false }),
  },
];

export function matchTrigger(before) {
  for (const trigger of triggers) {
    const m = trigger.pattern.exec(before);
    if (m) return { kind: trigger.kind, ...trigger.read(m, m.index) };
  }
  return null;
}

let newest = null; // { requestId, resolve } of the question still waiting
let counter = 0;

function newRequestId() {
  counter += 1;
  return typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `c-${Date.now()}-${counter}`;
}

function ask(noteId, kind, query, noteTitle) {
  if (newest) newest.resolve(null);
  const requestId = newRequestId();
  return new Promise((resolve) => {
    const waiting = { requestId, resolve };
    newest = waiting;
    const message = { type: "requestCompletions", noteId, requestId, kind, query };
    if (noteTitle !== undefined) message.noteTitle = noteTitle;
    post(message).catch(() => {
      if (newest === waiting) newest = null;
      resolve(null);
    });
  });
}

function readItem(item, at) {
  if (item === null || typeof item !== "object" || Array.isArray(item)) {
    throw new MessageError(`completionResults: item ${at} must be an object`);
  }
  const wrapped = { type: "completionResults item", ...item };
  const read = { label: string(wrapped, "label"), insert: string(wrapped, "insert") };
  for (const key of ["detail", "icon"]) {
    if (item[key] === undefined) continue;
    if (typeof item[key] !== "string") {
      throw new MessageError(`completionResults: item ${at} "${key}" must be a string`);
    }
    read[key] = item[key];
  }
  return read;
}

// The host's answer; only the newest question's answer is taken.
export function completionResults(message) {
  const requestId = string(message, "requestId");
  const items = array(message, "items").map(readItem);
  if (!newest || newest.requestId !== requestId) return;
  const waiting = newest;
  newest = null;
  waiting.resolve(items);
}

export function tagIconURL(symbol) {
  return `morvelin-asset://tagcon/v2/${encodeURIComponent(symbol)}.png`;
}

function applyItem(item, match) {
  return (view, completion, from, to) => {
    let insert = item.insert;
    // A link gets its closing brackets unless they are already there.
    if (match.link && view.state.sliceDoc(to, to + 2) !== "]]") insert += "]]";
    view.dispatch({
      changes: { from, to, insert },
      selection: { anchor: from + insert.length },
      userEvent: "input.complete",
    });
  };
}

const iconColumn = {
  render(completion) {
    if (!completion.mvIcon) return null;
    const img = document.createElement("img");
    img.className = "mv-completion-icon";
    img.alt = "";
    img.src = tagIconURL(completion.mvIcon);
    return img;
  },
  position: 20,
};

// `context` tells the source about the page: the shown note, whether completion is on.
export function hostCompletions(context) {
  const source = async (completion) => {
    if (!context.enabled()) return null;
    const line = completion.state.doc.lineAt(completion.pos);
    const before = line.text.slice(0, completion.pos - line.from);
    const match = matchTrigger(before);
    if (!match) return null;
    // Typing on asks again: the newer question replaces this one.
    completion.addEventListener("abort", () => {}, { onDocChange: true });
    const items = await ask(context.noteId(), match.kind, match.query, match.noteTitle);
    if (!items || completion.aborted) return null;
    return {
      from: line.from + match.from,
      to: completion.pos,
      filter: false,
      options: items.map((item) => ({
        label: item.label,
        detail: item.detail,
        type: match.kind,
        mvIcon: match.kind === "tag" ? item.icon : undefined,
        apply: applyItem(item, match),
      })),
    };
  };
  return [
    autocompletion({
      override: [source],
      activateOnTyping: true,
      icons: false,
      addToOptions: [iconColumn],
      closeOnBlur: true,
    }),
    Prec.high(keymap.of(completionKeymap)),
  ];
}

export { startCompletion };
