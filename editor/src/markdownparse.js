// The note's Markdown language, whose parser reuses the tree before an edit in a note without
// blank lines.
//
// The Markdown parser reuses a piece of the old tree that ends at an edit (or where an earlier
// parse stopped) only up to its last blank line, since text after a line may change how that line
// reads. Past a heading of the note's top level nothing can: the heading ends every block before
// it, and the next line cannot change the heading. Without this, an edit in a long note without
// blank lines parsed the whole note before it again, past the editor's time for a parse in the
// keystroke, which then left the tree unfinished, so that the next keystroke reused nothing at all.
import { Language, LanguageSupport } from "@codemirror/language";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { IterMode, Parser, TreeFragment } from "@lezer/common";

const atxHeading = /^ATXHeading[1-6]$/;

// How many top-level nodes back from a fragment's end a heading is looked for: a note whose last
// heading lies further back is parsed again from its last blank line, as before.
const maxSteps = 512;

// The document offset just past the line feed of the fragment's last top-level heading, or -1.
function headingBoundary(fragment) {
  const { tree, offset } = fragment;
  const end = fragment.to + offset;
  const cursor = tree.cursor(IterMode.IgnoreMounts);
  if (!cursor.childBefore(end)) return -1;
  for (let step = 0; step < maxSteps; step++) {
    if (cursor.from < fragment.from + offset) return -1;
    // The line feed must lie inside the fragment, or the edit may have joined the lines.
    if (cursor.to < end && atxHeading.test(cursor.name)) return cursor.to + 1 - offset;
    if (!cursor.prevSibling()) return -1;
  }
  return -1;
}

// Splits each fragment that ends open after its last top-level heading: the part up to the
// heading closed, the rest open as before (the parser reuses it up to its last blank line).
export function closeAtHeadings(fragments) {
  const result = [];
  for (const fragment of fragments) {
    const { from, to, tree, offset, openStart, openEnd } = fragment;
    const boundary = openEnd ? headingBoundary(fragment) : -1;
    if (boundary <= from) {
      result.push(fragment);
      continue;
    }
    result.push(new TreeFragment(from, boundary, tree, offset, openStart, false));
    if (boundary < to) result.push(new TreeFragment(boundary, to, tree, offset, true, true));
  }
  return result;
}

// A piece that ends open at the end of the note (the editor marks every tree it takes before its
// parse finished as open) is closed: no text follows that could change its last lines.
function closedAtEnd(fragments, length) {
  const last = fragments[fragments.length - 1];
  if (!last || !last.openEnd || last.to < length) return fragments;
  const closed = new TreeFragment(last.from, last.to, last.tree, last.offset, last.openStart, false);
  return [...fragments.slice(0, -1), closed];
}

class HeadingReuseParser extends Parser {
  constructor(inner) {
    super();
    this.inner = inner;
  }

  createParse(input, fragments, ranges) {
    return this.inner.createParse(input, closeAtHeadings(closedAtEnd(fragments, input.length)), ranges);
  }
}

// The editor's Markdown support: the library's own, on the parser above.
export function noteMarkdown() {
  const support = markdown({ base: markdownLanguage });
  const language = new Language(support.language.data, new HeadingReuseParser(support.language.parser),
                                [], "markdown");
  return new LanguageSupport(language, support.support);
}
