// The page's settings and how they paint: theme variables, typography, light or dark.
import { MessageError, boolean, object, string } from "./fields.js";

// What a freshly loaded page holds; the host counts on exactly these values after every ready.
export function defaultPageSettings() {
  return {
    hideMarkdown: true,
    autoSortTodos: false,
    showHeadingLevels: true,
    autocomplete: true,
    typewriterMode: false,
    typography: {},
    theme: {},
    appearance: "light",
    reduceMotion: false,
  };
}

const flags = ["hideMarkdown", "autoSortTodos", "showHeadingLevels", "autocomplete", "typewriterMode",
  "reduceMotion"];
const typographyNumbers = ["fontSize", "lineHeight", "lineWidth", "paragraphSpacing", "paragraphIndent"];
const typographyFonts = ["fontText", "fontHeading", "fontCode"];
const themePrefix = "--mv-";

// The host already drops such names; the page checks again because they end up in a style sheet.
function validFontFamily(name) {
  return name.length >= 1 && name.length <= 100 && !/[;{}<>\\"\n\r]/.test(name);
}

function readTypography(value) {
  const typography = {};
  for (const key of typographyNumbers) {
    if (value[key] === undefined) continue;
    if (typeof value[key] !== "number" || !Number.isFinite(value[key])) {
      throw new MessageError(`setSettings: typography "${key}" must be a finite number`);
    }
    typography[key] = value[key];
  }
  for (const key of typographyFonts) {
    if (value[key] === undefined) continue;
    if (typeof value[key] !== "string") {
      throw new MessageError(`setSettings: typography "${key}" must be a string`);
    }
    if (validFontFamily(value[key])) typography[key] = value[key];
  }
  return typography;
}

function readTheme(value) {
  const theme = {};
  for (const [name, colour] of Object.entries(value)) {
    if (typeof colour !== "string") {
      throw new MessageError(`setSettings: theme variable "${name}" must be a string`);
    }
    if (name.startsWith(themePrefix) && name.length > themePrefix.length) theme[name] = colour;
  }
  return theme;
}

// The fields a setSettings message sets, read whole before any of them is applied.
export function readSettingsMessage(message) {
  const changed = {};
  for (const key of flags) if (message[key] !== undefined) changed[key] = boolean(message, key);
  if (message.typography !== undefined) changed.typography = readTypography(object(message, "typography"));
  if (message.theme !== undefined) changed.theme = readTheme(object(message, "theme"));
  if (message.appearance !== undefined) {
    const appearance = string(message, "appearance");
    if (appearance !== "light" && appearance !== "dark") {
      throw new MessageError(`setSettings: unknown appearance "${appearance}"`);
    }
    changed.appearance = appearance;
  }
  return changed;
}

function styleRule(id) {
  let element = document.getElementById(id);
  if (!element) {
    element = document.createElement("style");
    element.id = id;
    element.textContent = ":root{}";
    document.head.appendChild(element);
  }
  return element.sheet.cssRules[0].style;
}

function quotedFamily(name) {
  return `"${name}"`;
}

// Theme variables live in a rule for :root of the page's own style element, not in the root's
// inline style: the host's settle script clears every "--mv-" inline property of the root once
// the page is ready, and the boot style ("mv-boot") stays in force until the host removes it.
export function paint(settings) {
  const root = document.documentElement;
  const theme = styleRule("mv-theme");
  for (let i = theme.length - 1; i >= 0; i--) {
    if (theme[i].startsWith(themePrefix)) theme.removeProperty(theme[i]);
  }
  for (const [name, colour] of Object.entries(settings.theme)) theme.setProperty(name, colour);
  theme.setProperty("color-scheme", settings.appearance);

  const type = styleRule("mv-typography");
  for (let i = type.length - 1; i >= 0; i--) type.removeProperty(type[i]);
  const t = settings.typography;
  if (t.fontText !== undefined) type.setProperty("--page-font-text", quotedFamily(t.fontText));
  if (t.fontHeading !== undefined) type.setProperty("--page-font-heading", quotedFamily(t.fontHeading));
  if (t.fontCode !== undefined) type.setProperty("--page-font-code", quotedFamily(t.fontCode));
  if (t.fontSize !== undefined) type.setProperty("--page-font-size", `${t.fontSize}px`);
  if (t.lineHeight !== undefined) type.setProperty("--page-line-height", String(t.lineHeight));
  if (t.lineWidth !== undefined) type.setProperty("--page-line-width", `${t.lineWidth}px`);
  if (t.paragraphSpacing !== undefined) {
    type.setProperty("--page-paragraph-spacing", `${t.paragraphSpacing}em`);
  }
  if (t.paragraphIndent !== undefined) {
    type.setProperty("--page-paragraph-indent", `${t.paragraphIndent}em`);
  }

  root.dataset.appearance = settings.appearance;
  root.classList.toggle("mv-hide-markdown", settings.hideMarkdown);
  root.classList.toggle("mv-heading-levels", settings.showHeadingLevels);
  root.classList.toggle("mv-typewriter", settings.typewriterMode);
  root.classList.toggle("mv-reduce-motion", settings.reduceMotion);
}
