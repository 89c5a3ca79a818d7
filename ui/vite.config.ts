import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { catalogForPages } from "./scripts/catalogForPages";

// The CJK subset face is made from Debian's Noto Sans CJK while the program is
// built (scripts/make-cjk-subset.py); the build passes the folder it wrote it
// to. The main stylesheet names it as "@cjk-font/cjk-subset.woff2".
const sharedRoots = ["node_modules", "shared", "locales/en", "styles"].map(
  (dir) => resolve(import.meta.dirname, dir) + "/",
);

const fontDir = process.env.VUMO_CJK_FONT_DIR ?? resolve(import.meta.dirname, "build/fonts");

// Two pages, one shared chunk. Everything both pages need (the command client,
// typed events, the English texts, theme, and the libraries) goes into the
// chunk "notices"; each page keeps only its own code. Each other interface
// language is a chunk of its own, loaded when a page switches to it, and the
// main page loads its screens and sections as the user reaches them. The
// native side embeds every file of the build, and the content security policy
// pins every script by its hash.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), catalogForPages(resolve(import.meta.dirname, "../src/catalog/catalog.json"))],
  resolve: {
    alias: { "@cjk-font": fontDir },
  },
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // No asset is turned into a data: address: the pages' content security
    // policy only lets them load their own files.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "src/overlay/index.html"),
      },
      output: {
        // Style sheets stay with the page that imports them; the bundler's
        // helper modules go with the shared code.
        // A language's document is named after its code ("locale-de-….js").
        chunkFileNames(chunk) {
          const language = /\/locales\/([^/]+)\/translation\.json$/.exec(chunk.facadeModuleId ?? "");
          return language ? `assets/locale-${language[1]}-[hash].js` : "assets/[name]-[hash].js";
        },
        manualChunks(id: string) {
          if (/\.css(\?|$)/.test(id)) return undefined;
          if (id.startsWith("\0") || sharedRoots.some((root) => id.startsWith(root))) {
            return "notices";
          }
          return undefined;
        },
      },
    },
  },
});
