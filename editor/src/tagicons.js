// The tag icon table the host sends: a tag in the text shows its icon in place of its "#".
import { StateEffect } from "@codemirror/state";
import { Decoration, WidgetType } from "@codemirror/view";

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

// The icon of a tag's path in the host's table, or undefined.
export function tagIconOf(path) {
  return table.size === 0 ? undefined : table.get(tagKey(path));
}

// Whether a transaction brought a new table.
export function tagIconsChanged(tr) {
  return tr.effects.some((e) => e.is(tableChanged));
}

// The icon stands in for the tag's "#", inside its chip, so that the two are one unit.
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
    return false;
  }
}

export function tagIcon(symbol) {
  return Decoration.replace({ widget: new TagIconWidget(symbol) });
}
