// The export page renders every extra of the note format as the editor draws it, and its
// standalone document shows them in a browser without the application.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { StubHost, launchBrowser, loadNote, origin } from "./stub_host.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const outputDir = process.env.KIVO_TEST_OUTPUT ?? path.join(process.cwd(), "output");

function request(text, fields = {}) {
  return {
    v: 1, noteId: "NOTE-1", title: "Note", text, mode: "document", theme: {}, appearance: "light",
    typography: {}, attachmentSources: {}, attachmentSizes: {}, wikiLinks: [], ...fields,
  };
}

async function exportPage() {
  const host = await StubHost.open(browser);
  await host.page.goto(`${origin}/export.html`);
  await host.page.waitForFunction(() => typeof window.morvelinExport?.render === "function", { timeout: 30000 });
  return host;
}

const render = (host, req) => host.page.evaluate((r) => window.morvelinExport.render(r), req);
const flat = (html) => html.replace(/\s+/g, " ");

test("every extra of the note format is rendered, none printed as its marks", async () => {
  const host = await exportPage();
  // [note text, what the HTML holds, what it must not hold]
  const cases = [
    ["a ==mark== b", ['<p>a <mark class="mv-highlight mv-highlight-plain">mark</mark> b</p>'], ["=="]],
    ["==\u{1F534}red== and ==\u{1F7E2}\uFE0Fgreen==",
      ['<mark class="mv-highlight mv-highlight-red">red</mark> and <mark class="mv-highlight mv-highlight-green">green</mark>'],
      ["\u{1F534}", "\u{1F7E2}"]],
    ["**==bold mark==**", ['<strong><mark class="mv-highlight mv-highlight-plain">bold mark</mark></strong>']],
    // Marks that would cut an element in two stay text.
    ["==a **b== c**", ["<p>==a <strong>b== c</strong></p>"], ["<mark"]],
    ["~under line~ and ~~gone~~", ['<u class="mv-underline">under line</u> and <del>gone</del>'], ["~"]],
    ["a ~ b ~ c", ["<p>a ~ b ~ c</p>"], ["<u"]],
    ["#tag with spaces# and #work/x", ['<span class="mv-tag">#tag with spaces#</span> and <span class="mv-tag">#work/x</span>']],
    ["`==code== ~x~ #no`", ["<code>==code== ~x~ #no</code>"], ["<mark", "<u", "mv-tag"]],
    // The rest of the marker's line is the callout's title, as the editor shows it.
    ["> [!WARNING] Mind\n> the *step*\n> here\n\n> plain",
      ['<blockquote class="mv-callout mv-callout-warning"> <p class="mv-callout-title"><strong>Warning</strong> Mind</p> <p>the <em>step</em> here</p> </blockquote>',
        "<blockquote> <p>plain</p> </blockquote>"], ["[!", "&gt;"]],
    ["> [!odd]\n> body", ['<blockquote class="mv-callout mv-callout-note"> <p class="mv-callout-title"><strong>Note</strong></p> <p>body</p>']],
    ["Euler: $e^{i\\pi} = -1$.", ['<p>Euler: <span class="mv-math"><span class="katex">'], ["$"]],
    ["Before\n$$\n\\frac{a}{b}\n- not a list\n$$\nAfter",
      ["<p>Before</p>", '<div class="mv-math mv-math-display"><span class="katex-display">', "<p>After</p>"], ["<ul", "$$"]],
    ["$$\n\\frac{\n$$", ['<pre class="mv-math-error">$$ \\frac{ $$</pre>']],
    ["```\n$$\nx\n$$\n```", ["<pre><code>$$ x $$</code></pre>"], ["katex"]],
    ["Bad $\\frac{$ TeX", ['<code class="mv-math-error">$\\frac{$</code>']],
    ["---\ntitle: Plans\n---\n# Plans\nbody", ['<pre class="mv-front-matter"><code>title: Plans</code></pre>', '<h1 id="h-1">Plans</h1>'],
      ["<hr", "<h2"]],
    ["[doc](a.pdf) <!-- {\"embed\":\"true\"} -->", ['<a href="a.pdf">doc</a>'], ["&lt;!--", "embed"]],
  ];
  for (const [text, holds, lacks = []] of cases) {
    const { html } = await render(host, request(text));
    for (const part of holds) assert.ok(flat(html).includes(part), `${JSON.stringify(text)}:\n${html}`);
    for (const part of lacks) assert.ok(!html.includes(part), `${JSON.stringify(text)} holds ${part}:\n${html}`);
  }

  // The headings of a note with front matter start after it; a wiki link in code takes no target.
  const result = await render(host, request("---\na: 1\n---\n# One\n[[A]] `[[B]]` [[C|see]]",
    { wikiLinks: [{ href: "A.html" }, { href: "C.html" }] }));
  assert.deepEqual(result.headings, [{ level: 1, text: "One", anchor: "h-1" }]);
  assert.ok(result.html.includes('<a class="mv-wikilink" href="A.html">A</a> <code>[[B]]</code> ' +
    '<a class="mv-wikilink" href="C.html">see</a>'), result.html);

  // Rich text carries formulas as MathML, which its converter reads as formulas.
  const rich = await render(host, request("$x^2$", { mode: "richText" }));
  assert.ok(rich.html.includes("<math"), rich.html);
  assert.ok(!rich.html.includes("katex-html"), rich.html);
  // The fragment other programs take keeps one form of each formula, MathML, without its TeX;
  // the document and the page keep KaTeX's drawing, which their style sheet shows alone.
  const copied = await render(host, request("Area $\\pi r^2$ of\n$$\n\\frac{a}{b}\n$$"));
  const parts = await host.page.evaluate((html) => {
    const scratch = document.createElement("template");
    scratch.innerHTML = html;
    const c = scratch.content;
    return {
      math: c.querySelectorAll("math").length,
      drawn: c.querySelectorAll(".katex-html").length,
      sources: c.querySelectorAll("annotation").length,
    };
  }, copied.html);
  assert.deepEqual(parts, { math: 2, drawn: 0, sources: 0 }, copied.html);
  assert.ok(copied.document.includes("katex-html"), "the document draws its formulas");
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});

test("the export page reads a note as the editor draws it", async () => {
  const text = "# Plan ==big==\nSome ==\u{1F535}blue== and ~lined~ words with #home and #two words#.\n" +
    "| a | ==cell== |\n| --- | --- |\n| ~u~ | #t |\n\n- [ ] ==todo== item\n> [!tip] ~Short~\n> $x$ and $$y$$\n" +
    "`==no==` 5 ~ 6 and $5 or $6.\n$$\nz\n$$\n";
  const editor = await StubHost.open(browser, { width: 1200, height: 900 });
  await editor.load();
  // With every mark shown the editor keeps its math as source and its table as text.
  await editor.send({ type: "setSettings", hideMarkdown: false });
  await loadNote(editor, { noteId: "n1", text, revision: 1 });
  await editor.settle();
  const read = (root) => ({
    highlights: Array.from(document.querySelectorAll(`${root} .mv-highlight`), (e) =>
      [e.className.match(/mv-highlight-(\w+)/)[1], e.textContent.replace(/^==(\u{1F535})?|==$/gu, "")]),
    underlines: Array.from(document.querySelectorAll(`${root} .mv-underline`), (e) => e.textContent.replace(/^~|~$/g, "")),
    tags: Array.from(document.querySelectorAll(`${root} .mv-tag`), (e) => e.textContent),
    math: document.querySelectorAll(`${root} .mv-math-source, ${root} .mv-math, ${root} .cm-line.mv-math-block-source`).length,
  });
  const drawn = await editor.page.evaluate(read, ".cm-content");
  const page = await exportPage();
  await render(page, request(text));
  const rendered = await page.page.evaluate(read, "main.mv-export");
  // The editor marks each line of a math block; the page typesets the block once.
  drawn.math -= 2;
  assert.deepEqual(rendered, drawn);
  assert.equal(drawn.highlights.length, 4);
  assert.equal(drawn.underlines.length, 3);
  assert.equal(drawn.tags.length, 3);
  await editor.page.close();
  await page.page.close();
});

const extrasNote = [
  "# The note format's extras",
  "Text can be ==highlighted==, ==\u{1F534}red==, ==\u{1F7E2}green==, ==\u{1F535}blue==, ==\u{1F7E1}yellow== or " +
    "==\u{1F7E3}purple==, ~underlined~ or ~~struck through~~, tagged #getting started# and linked to [[Welcome]].",
  "",
  "> [!NOTE]",
  "> A note stands out from the text.",
  "",
  "> [!WARNING] Mind the step",
  "",
  "Inline math $e^{i\\pi} + 1 = 0$ and a block:",
  "$$",
  "\\int_0^1 x^2 \\, dx = \\frac{1}{3}",
  "$$",
  "",
].join("\n");

test("the standalone documents of the getting-started notes show every extra in a browser", async () => {
  const folder = path.join(path.dirname(new URL(import.meta.url).pathname), "../../resources/getting-started");
  const notes = readdirSync(folder).filter((name) => name.endsWith(".md")).sort()
    .map((name) => ({ name: name.replace(/\.md$/, ""), text: readFileSync(path.join(folder, name), "utf8") }));
  assert.ok(notes.length >= 2, folder);
  // The getting-started notes use no highlight, underline, callout or math: a note of its own
  // carries them beside.
  notes.push({ name: "extras", text: extrasNote });
  const dir = path.join(outputDir, "export");
  mkdirSync(dir, { recursive: true });
  const host = await exportPage();
  for (const appearance of ["light", "dark"]) {
    const theme = appearance === "dark" ? { "--mv-color-bg": "#1e1e1e", "--mv-color-text": "#e6e6e6" } : {};
    for (const note of notes) {
      const { document } = await render(host, request(note.text, { title: note.name, appearance, theme }));
      const file = path.join(dir, `${note.name}-${appearance}.html`);
      writeFileSync(file, document);
      if (note.name !== "extras") continue;
      assert.ok(!document.includes("<link") && !document.includes('url("fonts/'), "the document needs no other file");

      // Opened from its file, with nothing else to load.
      const viewer = await browser.newPage();
      await viewer.setViewport({ width: 900, height: 900, deviceScaleFactor: 1 });
      const loaded = [];
      viewer.on("request", (r) => loaded.push(r.url()));
      await viewer.goto(pathToFileURL(file).href, { waitUntil: "load" });
      await viewer.evaluate(() => document.fonts.ready);
      const look = await viewer.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        const mathML = document.querySelector(".katex-mathml").getBoundingClientRect();
        return {
          marks: Array.from(document.querySelectorAll("mark.mv-highlight"), (e) => getComputedStyle(e).backgroundColor),
          underline: style("u.mv-underline").textDecorationLine,
          callout: [style("blockquote.mv-callout-note").backgroundColor, style("blockquote.mv-callout-warning").borderLeftColor],
          titles: Array.from(document.querySelectorAll(".mv-callout-title"), (e) => e.textContent),
          math: document.querySelectorAll(".katex").length,
          mathFont: Array.from(document.fonts).some((f) => f.family.includes("KaTeX") && f.status === "loaded"),
          mathMLHidden: mathML.width <= 1 && mathML.height <= 1,
          text: document.body.innerText,
        };
      });
      assert.deepEqual(loaded.filter((url) => !url.startsWith("file:") && !url.startsWith("data:")), []);
      assert.equal(look.marks.length, 6);
      assert.equal(new Set(look.marks).size, 6, "each colour its own");
      assert.ok(look.marks.every((c) => c !== "rgba(0, 0, 0, 0)"));
      assert.equal(look.underline, "underline");
      assert.ok(look.callout.every((c) => c !== "rgba(0, 0, 0, 0)"));
      assert.deepEqual(look.titles, ["Note", "Warning Mind the step"]);
      assert.equal(look.math, 2);
      assert.ok(look.mathFont, "the formulas' fonts travel with the document");
      assert.ok(look.mathMLHidden, "the formulas' MathML is shown beside them");
      for (const literal of ["==", "~under", "[!NOTE]", "$$", "\\frac"]) assert.ok(!look.text.includes(literal), literal);
      await viewer.screenshot({ path: path.join(dir, `extras-${appearance}.png`), fullPage: true });
      await viewer.close();
    }
  }
  assert.deepEqual(host.pageErrors, []);
  await host.page.close();
});
