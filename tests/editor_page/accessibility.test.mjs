// What a screen reader finds in the page's accessibility tree, as Chromium builds it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForTests, loadNote } from "./stub_host.mjs";

const { opened: openHost } = browserForTests();

test("headings are headings of their level in the page's accessibility tree", async () => {
  const host = await openHost();
  const text = "# Plans\nbody\n## Next week\ntext\n\nUnderlined\n---\n###### Small\nend";
  await loadNote(host, { noteId: "n1", text, revision: 1, selection: { anchor: text.length, head: text.length } });
  await host.settle();
  // As a screen reader reads the page: every heading line a heading with its level and its
  // text as its name, and nothing else a heading.
  const headings = (node, found = []) => {
    if (node.role === "heading") found.push([node.name, node.level]);
    for (const child of node.children ?? []) headings(child, found);
    return found;
  };
  const tree = await host.until(() => host.page.accessibility.snapshot({ interestingOnly: false }),
    (snapshot) => headings(snapshot).length === 4);
  assert.deepEqual(headings(tree), [["Plans", 1], ["Next week", 2], ["Underlined", 2], ["Small", 6]]);
  await host.page.close();
});
