// The tag icon table the host sends: each tag in the text gets its icon in front of it.
import { StateEffect } from "@codemirror/state";
import { Decoration, ViewPlugin, WidgetType } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";

import { MessageError, object } from "./fields.js";
import { tagIconURL } from "./completion.js";
import { lineTags } from "./tags.js";

let table = new Map(); // tag path key -> symbol name
const tableChanged = StateEffect.define();

// A tag's key in the table: its path composed, lower-cased and composed again, close to the
// host's case fold (which also folds the few letters lower-casing keeps, such as "ß").
export function tagKey(path) {
  return path.normalize("NFC").toLowerCase().normalize("NFC");
}

export function readTagIcons(message) {
  const icons = object(message, "icons");
  const read = new Map();
  for (const [key, symbol] of Object.entries(icons)) {
    if (typeof symbol !== "string") {
      throw new MessageError(`tagIcons: the icon of "${key}" must be a string`);
    }
    // Only names the asset scheme serves: a name never reaches the URL unchecked.
    if (/^[a-z0-9]+(\.[a-z0-9]+)*$/.test(symbol)) read.set(key, symbol);
  }
  return read;
}

export function setTagIcons(view, icons) {
  table = icons;
  if (view) view.dispatch({ effects: tableChanged.of(null) });
}

export function tagIconTable() {
  return Object.fromEntries(table);
}

class TagIconWidget extends WidgetType {
  constructor(symbol) {
    super();
    this.symbol = symbol;
  }
  eq(other) {
    return other.symbol === this.symbol;
  }
  toDOM() {
    const img = document.createElement("img");
    img.className = "mv-tag-icon";
    img.alt = "";
    img.setAttribute("aria-hidden", "true");
    img.dataset.symbol = this.symbol;
    img.src = tagIconURL(this.symbol);
    // The box joins the tag's chip, which starts right after it.
    const box = document.createElement("span");
    box.className = "mv-tag-icon-box";
    box.appendChild(img);
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

function decorations(view) {
  const ranges = [];
  if (table.size === 0) return Decoration.none;
  const doc = view.state.doc;
  for (const { from, to } of view.visibleRanges) {
    for (let at = from; at <= to;) {
      const line = doc.lineAt(at);
      for (const tag of lineTags(view.state, line)) {
        const symbol = table.get(tagKey(tag.path));
        if (symbol) ranges.push(Decoration.widget({ widget: new TagIconWidget(symbol), side: -1 }).range(tag.from));
      }
      at = line.to + 1;
    }
  }
  return Decoration.set(ranges, true);
}

export const tagIcons = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = decorations(view);
    }
    update(update) {
      const changed = update.transactions.some((tr) => tr.effects.some((e) => e.is(tableChanged)));
      if (changed || update.docChanged || update.viewportChanged ||
          syntaxTree(update.state) !== syntaxTree(update.startState)) {
        this.decorations = decorations(update.view);
      }
    }
  },
  { decorations: (plugin) => plugin.decorations },
);
