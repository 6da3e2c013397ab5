// The front end's own modules in Node, through Vite's server-side loader with the app's aliases,
// so a benchmark drives the code the page runs; and the option reader the benchmarks share.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { WEB } from "./run-in-app.mjs";

/** The number after `--name` on the command line, or `fallback`. */
export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}

/**
 * A loader of front-end modules by their path in web/ ("/src/lib/..."), and its close.
 * `appConfig: false` leaves out the app's own Vite settings, for modules that need none.
 */
export async function frontEnd({ appConfig = true } = {}) {
  const vitePath = createRequire(`${WEB}package.json`).resolve("vite");
  const { createServer } = await import(pathToFileURL(vitePath).href);
  // SvelteKit takes the working directory as the project root.
  process.chdir(WEB);
  const vite = await createServer({
    root: WEB,
    configFile: appConfig ? `${WEB}vite.config.ts` : false,
    logLevel: "error",
    server: { middlewareMode: true, hmr: false, watch: null },
    appType: "custom",
  });
  return {
    load: (path) => vite.ssrLoadModule(path),
    close: () => vite.close(),
  };
}
