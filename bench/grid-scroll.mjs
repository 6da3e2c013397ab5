#!/usr/bin/env node
// Scrolling the browse grid of a 10,000-photo folder in the real program (under Xvfb, through
// WebKitWebDriver): the longest and 95th-percentile frame and the most cells in the page while
// the grid is scrolled to its end, cold (thumbnails not yet cached) and warm; then the longest
// frame while ArrowRight moves the current item 200 times. Beside it, in the same page and run,
// the peer: a plain grid holding every one of the 10,000 cells with the same pictures
// (loading="lazy"), scrolled the same way. Goal: no frame over 50 ms, fewer than ~200 cells.
//
//   scripts/with-session node bench/grid-scroll.mjs [--photos 10000]
//
// Needs native/build/korvo and korvo-make-photos, ffmpeg and WebKitWebDriver.
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const WEB = fileURLToPath(new URL("../web/", import.meta.url));
const i = process.argv.indexOf("--photos");
const PHOTOS = i > 0 ? Number(process.argv[i + 1]) : 10000;

const vitePath = createRequire(`${WEB}package.json`).resolve("vite");
const { createServer } = await import(pathToFileURL(vitePath).href);
process.chdir(WEB);
const vite = await createServer({
  root: WEB,
  configFile: false,
  logLevel: "error",
  server: { middlewareMode: true, hmr: false, watch: null },
  appType: "custom",
});
const { launch, makeProfile, removeProfile } = await vite.ssrLoadModule(
  "/tests/e2e/harness.ts",
);
const { makePhotoFolder, scriptDialogs, seedPreferences } =
  await vite.ssrLoadModule("/tests/e2e/equipment.ts");

// Scrolls `area` (an expression in the page) to its end, half a view per frame, and reports
// frame times and the most `[data-path]` cells (or `cells` elements) seen at any frame.
const SCROLL = `
  const [areaExpr, cellSelector, done] = arguments;
  const area = eval(areaExpr);
  area.scrollTop = 0;
  const frames = [];
  let most = 0;
  let last = performance.now();
  const step = () => {
    const now = performance.now();
    frames.push(now - last);
    last = now;
    most = Math.max(most, document.querySelectorAll(cellSelector).length);
    if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) {
      frames.sort((a, b) => a - b);
      done({ frames: frames.length, longest: frames.at(-1), p95: frames[Math.floor(frames.length * 0.95)], most });
      return;
    }
    area.scrollTop += area.clientHeight / 2;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(() => { last = performance.now(); requestAnimationFrame(step); });
`;

// ArrowRight on the window 200 times, one press per frame.
const ARROWS = `
  const done = arguments[0];
  const frames = [];
  let left = 200;
  let last = performance.now();
  let most = 0;
  const step = () => {
    const now = performance.now();
    frames.push(now - last);
    last = now;
    most = Math.max(most, document.querySelectorAll('[data-path]').length);
    if (left-- === 0) {
      frames.sort((a, b) => a - b);
      done({ frames: frames.length, longest: frames.at(-1), p95: frames[Math.floor(frames.length * 0.95)], most, current: new URL(location.href).searchParams.get('item') });
      return;
    }
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true, cancelable: true }));
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
`;

// The peer: every cell in the page, same pictures and cell size, in a fixed layer of its own.
const PEER = `
  const [folder, done] = arguments;
  window.__korvoIpc('db_select', { sql: 'SELECT path, modified_at FROM photos WHERE parent_path = ? ORDER BY is_folder DESC, filename COLLATE NOCASE', params: [folder] }).then((reply) => {
    const layer = document.createElement('div');
    layer.id = 'peer-grid';
    layer.style.cssText = 'position:fixed;inset:94px 240px 0 280px;overflow-y:auto;background:#fff;z-index:100;display:grid;grid-template-columns:repeat(auto-fill,200px);gap:12px 8px;padding:8px';
    for (const [path, mtime] of reply.value) {
      const cell = document.createElement('div');
      cell.className = 'peer-cell';
      const img = document.createElement('img');
      img.loading = 'lazy';
      img.width = img.height = 200;
      img.style.objectFit = 'cover';
      img.src = 'image://localhost/' + encodeURIComponent(path) + '?mtime=' + (mtime ?? '');
      const name = document.createElement('div');
      name.textContent = path.slice(path.lastIndexOf('/') + 1);
      cell.append(img, name);
      layer.append(cell);
    }
    document.body.append(layer);
    requestAnimationFrame(() => done(reply.value.length));
  });
`;

const fmt = (r) =>
  `longest ${r.longest.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms over ${r.frames} frames, most cells ${r.most}`;

const profile = await makeProfile();
let app;
try {
  const folder = join(profile.home, "Pictures", "Big");
  let t = performance.now();
  makePhotoFolder(folder, {
    count: PHOTOS,
    subfolder: "",
    video: false,
    size: "160x120",
  });
  console.log(
    `generated ${PHOTOS} photos in ${((performance.now() - t) / 1000).toFixed(1)} s`,
  );
  seedPreferences(profile, {
    welcomed: true,
    theme: "light",
    sidebarOpen: true,
  });
  const dialogs = scriptDialogs(profile);
  dialogs.answer(folder);
  app = await launch(profile);
  const s = app.session;
  await s.setWindowRect({ width: 1280, height: 900 });
  await s.waitFor("return location.pathname !== '/'");
  await s.navigate("korvo://localhost/browse");
  t = performance.now();
  await s.click('[data-testid="panel-left"] .btn-primary');
  const total = PHOTOS.toLocaleString("en-US");
  await s.waitFor(
    `return document.querySelector('[data-testid=summary]')?.textContent.includes('${total} items') && document.querySelectorAll('[data-path]').length > 0`,
    600_000,
  );
  console.log(
    `connected and indexed in ${((performance.now() - t) / 1000).toFixed(1)} s`,
  );
  const area = "document.querySelector('[data-layout=grid] .overflow-y-auto')";
  const cold = await s.executeAsync(SCROLL, area, "[data-path]");
  const warm = await s.executeAsync(SCROLL, area, "[data-path]");
  await s.executeAsync(
    "const done = arguments[0]; document.querySelector('[data-layout=grid] .overflow-y-auto').scrollTop = 0; setTimeout(done, 300);",
  );
  const arrows = await s.executeAsync(ARROWS);
  console.log(`browse grid, cold:   ${fmt(cold)}`);
  console.log(`browse grid, warm:   ${fmt(warm)}`);
  console.log(
    `ArrowRight x200:     ${fmt(arrows)} (current ${arrows.current?.slice(folder.length + 1)})`,
  );
  const peerCells = await s.executeAsync(PEER, folder);
  const peer = await s.executeAsync(
    SCROLL,
    "document.getElementById('peer-grid')",
    ".peer-cell",
  );
  const peerWarm = await s.executeAsync(
    SCROLL,
    "document.getElementById('peer-grid')",
    ".peer-cell",
  );
  console.log(
    `peer, all ${peerCells} cells in the page, first pass: ${fmt(peer)}`,
  );
  console.log(`peer, second pass:   ${fmt(peerWarm)}`);
} finally {
  await app?.stop();
  await removeProfile(profile);
  await vite.close();
}
