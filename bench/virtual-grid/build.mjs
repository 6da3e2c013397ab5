// Builds the bench entry as a Vite library: one self-contained script (its own copy of the
// runtime, the app's VirtualGrid and ItemImage) that defines `window.KorvoBenchGrid`.
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = fileURLToPath(new URL(".", import.meta.url));
const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
const require = createRequire(`${WEB}package.json`);
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

export async function buildBenchGrid() {
  const { build } = await load("vite");
  const { svelte } = await load("@sveltejs/vite-plugin-svelte");
  const out = await build({
    root: WEB,
    configFile: false,
    logLevel: "error",
    plugins: [svelte({ configFile: false, emitCss: false })],
    resolve: {
      alias: { $lib: `${WEB}src/lib` },
      conditions: ["browser"],
    },
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      write: false,
      emptyOutDir: false,
      lib: {
        entry: `${HERE}main.ts`,
        formats: ["iife"],
        name: "KorvoBenchGrid",
        fileName: () => "bench-grid.js",
      },
    },
  });
  const output = (Array.isArray(out) ? out[0] : out).output;
  return output.find((o) => o.type === "chunk").code;
}
