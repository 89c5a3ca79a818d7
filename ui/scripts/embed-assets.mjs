// Turns the web build into the C++ asset table that the native side serves
// the pages from.
//
//   node embed-assets.mjs DIST_DIR OUTPUT.cpp
//
// Every file of the build becomes one entry: its absolute path (leading "/")
// and one Brotli stream of the whole file (quality 11, 22-bit window). The
// table is sorted by path so the native side can look paths up by binary
// search. Beside it go the content-security-policy hash sources of the
// scripts (in path order) and of the pages' inline style sheets.
//
// It also carries the main page's background colours (light and dark, from
// its style sheet), which the window shows before the page has drawn.
//
// The build fails here when a page or style sheet refers to an "/assets/"
// file that the table does not hold, so a broken reference never ships.

import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [distDir, outputPath] = process.argv.slice(2);
if (!distDir || !outputPath) {
  console.error("usage: embed-assets.mjs DIST_DIR OUTPUT.cpp");
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    return entry.isDirectory() ? walk(full) : [full];
  });
}

const hashSource = (bytes) =>
  `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

const compress = (bytes, isText) =>
  brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_MODE]: isText ? constants.BROTLI_MODE_TEXT : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });

const assets = walk(distDir)
  .map((file) => ({ file, path: "/" + relative(distDir, file).split(sep).join("/") }))
  .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
  .map(({ file, path }) => {
    const plain = readFileSync(file);
    const isText = /\.(html|js|css|json|svg)$/.test(path);
    return { path, plain, stored: compress(plain, isText), isText };
  });

if (assets.length === 0) {
  console.error(`embed-assets: ${distDir} holds no files`);
  process.exit(1);
}

const paths = new Set(assets.map((a) => a.path));
const problems = [];
for (const asset of assets) {
  if (!/\.(html|css|js)$/.test(asset.path)) continue;
  const text = asset.plain.toString("utf8");
  for (const match of text.matchAll(/\/assets\/[A-Za-z0-9._-]+/g)) {
    if (!paths.has(match[0])) problems.push(`${asset.path} refers to ${match[0]}, which the build lacks`);
  }
}
for (const page of ["/index.html", "/src/overlay/index.html"]) {
  if (!paths.has(page)) problems.push(`the build lacks the page ${page}`);
}
// The main page's background colours: the tokens --light-color-background
// and --dark-color-background of its style sheet, as 0xRRGGBB.
function backgroundOf(variant) {
  const pattern = new RegExp(`--${variant}-color-background:\\s*#([0-9a-fA-F]{6}|[0-9a-fA-F]{3})\\b`);
  for (const asset of assets) {
    if (!asset.path.endsWith(".css")) continue;
    const match = pattern.exec(asset.plain.toString("utf8"));
    if (!match) continue;
    const hex = match[1].length === 3 ? [...match[1]].map((c) => c + c).join("") : match[1];
    return `0x${hex.toLowerCase()}`;
  }
  problems.push(`no style sheet sets --${variant}-color-background to a colour`);
  return "0";
}
const background = { light: backgroundOf("light"), dark: backgroundOf("dark") };

if (problems.length) {
  console.error(problems.map((p) => `embed-assets: ${p}`).join("\n"));
  process.exit(1);
}

const scriptHashes = assets.filter((a) => a.path.endsWith(".js")).map((a) => hashSource(a.plain));
const styleHashes = assets
  .filter((a) => a.path.endsWith(".html"))
  .flatMap((a) =>
    [...a.plain.toString("utf8").matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) =>
      hashSource(Buffer.from(m[1], "utf8")),
    ),
  );

// A byte string as C++ string literals: printable characters as they are,
// the rest as three-digit octal escapes (never ambiguous with what follows).
function literal(bytes) {
  const lines = [];
  let line = "";
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    line += b >= 0x20 && b < 0x7f && c !== '"' && c !== "\\" && c !== "?" ? c : "\\" + b.toString(8).padStart(3, "0");
    if (line.length >= 96) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

const quote = (text) => JSON.stringify(text);

let out = `// Generated from the web build by ui/scripts/embed-assets.mjs. Do not edit.
#include "ui/native/ui_assets.h"

namespace vumo::ui_assets {
namespace {

`;
assets.forEach((asset, i) => {
  out += `// ${asset.path}: ${asset.plain.length} bytes, stored ${asset.stored.length}\n`;
  out += `const unsigned char k_asset_${i}[] =\n    ${literal(asset.stored)};\n\n`;
});
out += `constexpr Asset k_assets[] = {\n`;
assets.forEach((asset, i) => {
  out += `    {${quote(asset.path)}, {k_asset_${i}, ${asset.stored.length}}, ${asset.plain.length}},\n`;
});
out += `};

constexpr std::string_view k_script_hashes[] = {
${scriptHashes.map((h) => `    ${quote(h)},`).join("\n")}
};

constexpr std::string_view k_style_hashes[] = {
${styleHashes.map((h) => `    ${quote(h)},`).join("\n")}
};

}  // namespace

EmbeddedAssets embedded() {
  return {k_assets, k_script_hashes, k_style_hashes, {${background.light}, ${background.dark}}};
}

}  // namespace vumo::ui_assets
`;

// Rewrite only on change, so an unchanged build recompiles nothing.
if (!existsSync(outputPath) || readFileSync(outputPath, "utf8") !== out) {
  mkdirSync(dirname(outputPath), { recursive: true });
  writeFileSync(outputPath, out);
}
const total = assets.reduce((n, a) => n + a.stored.length, 0);
console.log(`embed-assets: ${assets.length} files, ${total} bytes stored`);
