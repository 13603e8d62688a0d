// Settings and the look: what a fresh page holds, what a setSettings keeps, and how the page
// paints in a dark theme.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { StubHost, launchBrowser, loadNote } from "./stub_host.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openHost() {
  const host = await StubHost.open(browser);
  await host.load();
  return host;
}

function rootProperty(host, name) {
  return host.page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}

const darkTheme = JSON.parse(readFileSync(
  path.join(path.dirname(new URL(import.meta.url).pathname), "../../resources/theme-morvelin-dark.json"), "utf8"));

test("a fresh page holds the default settings; setSettings changes only the fields it carries", async () => {
  const host = await openHost();
  assert.deepEqual((await host.inspect()).settings, {
    hideMarkdown: true, autoSortTodos: false, showHeadingLevels: true, autocomplete: true,
    typewriterMode: false, typography: {}, theme: {}, appearance: "light", reduceMotion: false,
  });
  assert.equal(await host.page.$eval(".cm-editor", (e) => e.classList.contains("cm-editor")), true);

  await host.send({ type: "setSettings", theme: { "--mv-background": "#1e1e1e" } });
  assert.equal(await rootProperty(host, "--mv-background"), "#1e1e1e");
  await host.send({ type: "setSettings", hideMarkdown: false });
  assert.equal(await rootProperty(host, "--mv-background"), "#1e1e1e", "a later setSettings dropped the theme");
  let settings = (await host.inspect()).settings;
  assert.equal(settings.hideMarkdown, false);
  assert.equal(settings.showHeadingLevels, true);

  // The host's settle script clears the root's inline "--mv-" properties: the page's own stay.
  await host.page.evaluate(() => {
    const r = document.documentElement;
    for (let i = r.style.length - 1; i >= 0; i--) {
      const n = r.style[i];
      if (n.indexOf("--mv-") === 0) r.style.removeProperty(n);
    }
  });
  assert.equal(await rootProperty(host, "--mv-background"), "#1e1e1e");

  // An empty theme removes every variable; a new typography replaces the old one whole.
  await host.send({ type: "setSettings", theme: {}, typography: { fontSize: 20, fontText: "Noto Serif" } });
  assert.equal(await rootProperty(host, "--mv-background"), "");
  assert.equal(await host.page.$eval(".cm-editor", (e) => getComputedStyle(e).fontSize), "20px");
  await host.send({ type: "setSettings", typography: { lineWidth: 400, fontText: "Bad\"; } body { x" } });
  settings = (await host.inspect()).settings;
  assert.deepEqual(settings.typography, { lineWidth: 400 });
  assert.equal(await host.page.$eval(".cm-editor", (e) => getComputedStyle(e).fontSize), "16px");
  assert.equal(await host.page.$eval(".cm-content", (e) => getComputedStyle(e).maxWidth), "400px");

  await host.send({ type: "setSettings", appearance: "dark" });
  assert.equal(await rootProperty(host, "color-scheme"), "dark");
  await host.page.close();
});

test("the boot style is honoured until the host removes it", async () => {
  const host = await StubHost.open(browser);
  // What the host's boot script does at document creation (here once the root element exists).
  await host.page.evaluateOnNewDocument(() => {
    const boot = () => {
      const r = document.documentElement;
      r.style.setProperty("--mv-color-bg", "#102030");
      r.style.backgroundColor = "#102030";
      r.style.colorScheme = "dark";
      const s = document.createElement("style");
      s.id = "mv-boot";
      s.textContent = "html,body{background-color:#102030}html .cm-editor{background-color:#102030}";
      r.appendChild(s);
    };
    if (document.documentElement) boot();
    else {
      new MutationObserver((_, observer) => {
        if (!document.documentElement) return;
        observer.disconnect();
        boot();
      }).observe(document, { childList: true });
    }
  });
  await host.load();
  const editorBackground = () => host.page.$eval(".cm-editor", (e) => getComputedStyle(e).backgroundColor);
  assert.equal(await editorBackground(), "rgb(16, 32, 48)");
  await host.page.evaluate(() => document.getElementById("mv-boot").remove());
  await host.send({ type: "setSettings", theme: { "--mv-color-bg": "#ffffff" } });
  await host.page.evaluate(() => document.documentElement.style.removeProperty("--mv-color-bg"));
  assert.equal(await editorBackground(), "rgb(255, 255, 255)");
  await host.page.close();
});

test("typewriter mode keeps the caret line in the middle of the view", async () => {
  const host = await openHost();
  const text = Array.from({ length: 200 }, (_, i) => `Line ${i + 1} of a long note`).join("\n");
  await loadNote(host, { noteId: "n1", text, revision: 1 });
  await host.send({ type: "setSettings", typewriterMode: true, reduceMotion: true });
  await host.caretAt("n1", text.indexOf("Line 120 "));
  await host.page.keyboard.press("ArrowDown");
  await host.settle();
  await host.settle();
  const offset = await host.page.evaluate(() => {
    const caret = document.querySelector(".cm-cursor").getBoundingClientRect();
    const scroller = document.querySelector(".cm-scroller").getBoundingClientRect();
    return Math.abs(caret.top + caret.height / 2 - (scroller.top + scroller.height / 2));
  });
  assert.ok(offset < 40, `the caret line is ${offset}px from the middle`);
  await host.page.close();
});

test("a 2 KB note in the dark theme, saved for a person to look at", async () => {
  const host = await openHost();
  await host.send({ type: "setSettings", theme: Object.fromEntries(
    Object.entries(darkTheme.editor).map(([k, v]) => [`--mv-${k}`, v])), appearance: "dark" });
  const paragraph = "Notes grow from a few words into something **worth keeping**: a plan, " +
    "a *recipe*, a list of `commands`, a [link](https://example.org) to read later.";
  const text = ["# Garden plans", "", paragraph, "", "## This week", "", "- [ ] Sow the beans",
    "- [x] Order the seed potatoes", "- Water the tomatoes", "", "> Plant when the soil is warm.", "",
    "```", "make garden JOBS=6", "```", "", "### Later", "", paragraph, "", paragraph, "", paragraph,
    "", paragraph, "", paragraph, "", paragraph, "", paragraph, "", paragraph, "", paragraph, "",
    paragraph, "", paragraph, "",
    "#garden #spring"].join("\n");
  assert.ok(text.length > 1900 && text.length < 2300, `${text.length} characters`);
  await loadNote(host, { noteId: "n1", text, revision: 1 });
  await host.send({ type: "searchHighlight", noteId: "n1", query: "tomatoes", terms: ["tomatoes"] });
  await host.caretAt("n1", 20);
  await host.settle();
  const out = process.env.KIVO_TEST_OUTPUT;
  if (out) {
    mkdirSync(out, { recursive: true });
    await host.page.screenshot({ path: path.join(out, "editor_page_dark.png") });
  }
  const background = await host.page.$eval(".cm-editor", (e) => getComputedStyle(e).backgroundColor);
  assert.equal(background, "rgb(29, 27, 26)");
  await host.page.close();
});
