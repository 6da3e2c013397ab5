// Runs bench files through vitest with the app's own Vite settings (SvelteKit's plugins, the
// build constants, the aliases), so a benchmark measures the front end's real modules.
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

export const TOP = fileURLToPath(new URL("../", import.meta.url));
export const WEB = fileURLToPath(new URL("../web/", import.meta.url));
export const BENCH = fileURLToPath(new URL(".", import.meta.url));

const require = createRequire(`${WEB}package.json`);
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

/**
 * `mode` is "test" or "benchmark"; `test` is vitest's test options (the folder is bench/);
 * `browser` resolves packages as the page does (for runs in jsdom).
 */
export async function runInApp(mode, test, { browser = false } = {}) {
  const { startVitest } = await load("vitest/node");
  const { loadConfigFromFile } = await load("vite");
  // SvelteKit takes the working directory as the project root.
  process.chdir(WEB);
  const app = await loadConfigFromFile(
    { command: "serve", mode: "test" },
    `${WEB}vite.config.ts`,
  );
  const vitest = await startVitest(
    mode,
    [],
    { root: WEB, config: false, run: true, watch: false },
    {
      plugins: app.config.plugins,
      define: app.config.define,
      ...(browser ? { resolve: { conditions: ["browser"] } } : {}),
      server: { fs: { allow: [WEB, BENCH] } },
      test: { dir: BENCH, ...test },
    },
  );
  await vitest?.close();
}
