// Bundles the editor page and the export page: node editor/build.mjs <resources/Editor folder>
// <source map folder>. One minified ES2020 bundle per page beside its HTML and style sheet
// (KaTeX's with its fonts); the source maps go to their own folder so that they never ship with
// the resources.
import { build } from "esbuild";
import { copyFile, mkdir, readdir, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [outDir, mapDir] = process.argv.slice(2);
if (!outDir || !mapDir) {
  console.error("usage: node editor/build.mjs <output folder> <source map folder>");
  process.exit(2);
}
const require = createRequire(import.meta.url);
const sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "src");

try {
  const result = await build({
    entryPoints: { editor: path.join(sourceDir, "main.js"), export: path.join(sourceDir, "export.js") },
    bundle: true,
    format: "iife",
    target: "es2020",
    minify: true,
    sourcemap: "external",
    outdir: outDir,
    write: false,
    logLevel: "warning",
  });
  await rm(outDir, { recursive: true, force: true });
  await mkdir(outDir, { recursive: true });
  await mkdir(mapDir, { recursive: true });
  for (const file of result.outputFiles) {
    const target = file.path.endsWith(".map") ? path.join(mapDir, path.basename(file.path)) : file.path;
    await writeFile(target, file.contents);
  }
  for (const name of ["index.html", "editor.css", "export.html", "export.css"]) {
    await copyFile(path.join(sourceDir, name), path.join(outDir, name));
  }
  // KaTeX's style sheet and its fonts, which the style sheet finds in "fonts/" beside it; the
  // page's engine reads WOFF2, so the older formats stay out.
  const katexDir = path.join(path.dirname(require.resolve("katex/package.json")), "dist");
  await copyFile(path.join(katexDir, "katex.min.css"), path.join(outDir, "katex.min.css"));
  await mkdir(path.join(outDir, "fonts"), { recursive: true });
  for (const name of await readdir(path.join(katexDir, "fonts"))) {
    if (name.endsWith(".woff2")) await copyFile(path.join(katexDir, "fonts", name), path.join(outDir, "fonts", name));
  }
} catch (error) {
  console.error(`editor page: ${error.message}`);
  process.exit(1);
}
