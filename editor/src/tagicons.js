// The tag icon table the host sends: each tag in the text gets its icon in front of it.
import { StateEffect } from "@codemirror/state";
import { Decoration, ViewPlugin, WidgetType } from "@codemirror/view";

import { MessageError, object } from "./fields.js";
import { tagIconURL } from "./completion.js";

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
    return img;
  }
  ignoreEvent() {
    return true;
  }
}

// "#one/two" and "#multi word tag#", at a line start or after a space or an opening bracket.
const tagPattern = /(^|[\s(])#(?:([^\s#][^#\n]*?[^\s#])#|([^\s#]+))/gu;

function tagPath(m) {
  return m[2] !== undefined ? m[2] : m[3].replace(/[.,;:!?)]+$/u, "");
}

function decorations(view) {
  const ranges = [];
  if (table.size === 0) return Decoration.none;
  for (const { from, to } of view.visibleRanges) {
    const text = view.state.sliceDoc(from, to);
    tagPattern.lastIndex = 0;
    let m;
    while ((m = tagPattern.exec(text))) {
      const symbol = table.get(tagKey(tagPath(m)));
      if (!symbol) continue;
      const at = from + m.index + m[1].length;
      ranges.push(Decoration.widget({ widget: new TagIconWidget(symbol), side: -1 }).range(at));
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
      if (changed || update.docChanged || update.viewportChanged) {
        this.decorations = decorations(update.view);
      }
    }
  },
  { decorations: (plugin) => plugin.decorations },
);
