// Search highlights: every occurrence of the terms, regardless of case and accents.
import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView } from "@codemirror/view";

export const setHighlights = StateEffect.define();

const mark = Decoration.mark({ class: "mv-search-highlight" });

export const highlightField = StateField.define({
  create: () => Decoration.none,
  update(decorations, tr) {
    decorations = decorations.map(tr.changes);
    for (const effect of tr.effects) if (effect.is(setHighlights)) decorations = effect.value;
    return decorations;
  },
  provide: (field) => EditorView.decorations.from(field),
});

// The folded form of a text (lower case, accents and other combining marks removed) and, for
// every UTF-16 unit of it, where the original character it came from starts and ends.
function fold(text) {
  let folded = "";
  const starts = [];
  const ends = [];
  let offset = 0;
  for (const character of text) {
    const plain = character.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
    for (let i = 0; i < plain.length; i++) {
      starts.push(offset);
      ends.push(offset + character.length);
    }
    folded += plain;
    offset += character.length;
  }
  return { folded, starts, ends };
}

function foldTerm(term) {
  return term.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

// Ranges [from, to) of the original text, sorted, overlaps merged.
export function findOccurrences(text, terms) {
  const { folded, starts, ends } = fold(text);
  const ranges = [];
  for (const term of new Set(terms.map(foldTerm).filter((t) => t.length > 0))) {
    for (let at = folded.indexOf(term); at >= 0; at = folded.indexOf(term, at + term.length)) {
      ranges.push([starts[at], ends[at + term.length - 1]]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const range of ranges) {
    const previous = merged[merged.length - 1];
    if (previous && range[0] <= previous[1]) previous[1] = Math.max(previous[1], range[1]);
    else merged.push([...range]);
  }
  return merged;
}

export function highlightDecorations(ranges) {
  return Decoration.set(ranges.map(([from, to]) => mark.range(from, to)));
}

export function highlightedRanges(state) {
  const ranges = [];
  state.field(highlightField).between(0, state.doc.length, (from, to) => { ranges.push([from, to]); });
  return ranges;
}
