#!/usr/bin/env node
// Scrolling the browse grid of a 10,000-photo folder in the real program (under Xvfb, through
// WebKitWebDriver): the longest and 95th-percentile frame and the most cells in the page while
// the grid is scrolled to its end, cold (thumbnails not yet cached) and warm; then the longest
// frame while ArrowRight moves the current item 200 times. Beside it, in the same page and run,
// the peer: a plain grid holding every one of the 10,000 cells with the same pictures
// (loading="lazy"), scrolled the same way. Goal: no frame over 50 ms, fewer than ~200 cells.
// Checks printed with the figures: the last item reachable, a far current item scrolled into
// view, and 200 presses moving the current item 200 places (and the address with it).
// The web process's memory (PSS) with the page first open and after the two passes, the goal
// being at most 1.3x: pictures scrolled past must not stay in the web view's memory.
// Beside each pass, the web process's main-thread processor time per frame: a figure that
// compares two versions of the grid even when the machine is too busy for the frames to; and,
// on a virtual machine, the time its host took from the processors (from /proc/stat), in the
// pass and in each frame over 50 ms: a frame that is over only by that is the host's.
// Then the virtual grid alone (bench/virtual-grid: a Vite library build mounting `VirtualGrid`
// with picture-and-name cells, injected into the same page through WebDriver), scrolled the
// same way, with the same checks.
//
// The library is prepared, not indexed: the generated photos' rows and the root's row are
// written through the page's database commands before the browse page opens, so the set-up
// takes seconds (indexing 10,000 photos with their EXIF is what the sync benchmark measures).
//
//   scripts/with-session node bench/grid-scroll.mjs [--photos 10000] [--memory-only]
//     [--browse-only] [--regions]
//
// --memory-only stops after the two passes and the memory figures (no ArrowRight, no VirtualGrid
// alone, no peer); --browse-only stops after the browse grid's passes and checks (no grid alone,
// no peer): for trying a change to the grid's frames in a third of the time. The goals are
// judged on full runs. --regions adds where the web process's anonymous memory lies at each point.
//
// Needs native/build/korvo and korvo-make-photos, ffmpeg and WebKitWebDriver.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { loadavg } from "node:os";
import { basename, join } from "node:path";
import { buildBenchGrid } from "./virtual-grid/build.mjs";
import { frontEnd, option } from "./front-end.mjs";

const PHOTOS = option("photos", 10000);
const MEMORY_ONLY = process.argv.includes("--memory-only");
const BROWSE_ONLY = process.argv.includes("--browse-only");
const REGIONS = process.argv.includes("--regions");

const vite = await frontEnd({ appConfig: false });
const { launch, makeProfile, removeProfile } = await vite.load(
  "/tests/e2e/harness.ts",
);
const { makePhotoFolder, scriptDialogs, seedPreferences } = await vite.load(
  "/tests/e2e/equipment.ts",
);

// Scrolls `area` (an expression in the page) to its end, half a view per frame, and reports
// frame times and the most `[data-path]` cells (or `cells` elements) seen at any frame. One call
// scrolls for at most a minute and answers { more: true }, keeping its state in the page, and the
// next call (fresh false) goes on: on a busy machine a whole pass outlasts the WebDriver client's
// time limit for one request. The pause between two calls is not counted as a frame.
const SCROLL = `
  const [areaExpr, cellSelector, fresh, done] = arguments;
  const area = eval(areaExpr);
  if (fresh || !window.__gridScroll) {
    area.scrollTop = 0;
    const state = { frames: [], most: 0, begun: 0, work: { script: 0, layout: 0 }, start: performance.now() };
    // Per frame, the page's own work: the scroll event's handlers with the reactive updates
    // they start (up to the microtask after them), then style and layout forced at once. The
    // rest of a frame is painting (pictures decoded included) and waiting for the next one.
    state.begin = (e) => { if (e.target === area) state.begun = performance.now(); };
    state.end = () => queueMicrotask(() => {
      const t = performance.now();
      void area.firstElementChild.getBoundingClientRect();
      state.work = { script: t - state.begun, layout: performance.now() - t };
    });
    document.addEventListener('scroll', state.begin, true);
    area.addEventListener('scroll', state.end);
    window.__gridScroll = state;
  }
  const state = window.__gridScroll;
  const frames = state.frames;
  const callStarted = performance.now();
  let last = performance.now();
  const step = () => {
    const now = performance.now();
    frames.push({ ms: now - last, at: now - state.start, ...state.work });
    state.work = { script: 0, layout: 0 };
    last = now;
    state.most = Math.max(state.most, document.querySelectorAll(cellSelector).length);
    if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) {
      document.removeEventListener('scroll', state.begin, true);
      area.removeEventListener('scroll', state.end);
      delete window.__gridScroll;
      const most = state.most;
      const longest = frames.reduce((a, b) => (b.ms > a.ms ? b : a));
      const ms = frames.map((f) => f.ms).sort((a, b) => a - b);
      const scripts = frames.map((f) => f.script).sort((a, b) => a - b);
      const layouts = frames.map((f) => f.layout).sort((a, b) => a - b);
      const p95 = (list) => list[Math.floor(list.length * 0.95)];
      const long = frames.filter((f) => f.ms > 50);
      done({ frames: frames.length, longest: longest.ms, p95: p95(ms), most, top: ms.slice(-5).reverse(),
        atLongest: { script: longest.script, layout: longest.layout },
        script: { longest: scripts.at(-1), p95: p95(scripts) }, layout: { longest: layouts.at(-1), p95: p95(layouts) },
        over50: long.length,
        // When they came: a cause on a timer of its own shows as an even spacing.
        longAt: long.map((f) => f.at / 1000),
        // Their span by the wall clock, to set beside what the host took (below).
        longSpan: long.map((f) => {
          const end = performance.timeOrigin + state.start + f.at;
          return [end - f.ms, end];
        }) });
      return;
    }
    if (now - callStarted > 60000) return done({ more: true, frames: frames.length });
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
      const result = { frames: frames.length, longest: frames.at(-1), p95: frames[Math.floor(frames.length * 0.95)], most,
        top: frames.slice(-5).reverse(),
        over50: frames.filter((m) => m > 50).length };
      // The current cell is in the page once the (smooth) scroll to it has placed its row; the
      // address follows once the merged write has gone out. Both are read once the scroll has
      // ended: a cell found earlier may since have been reused for another item.
      const deadline = performance.now() + 5000;
      const current = () => document.querySelector('[data-path][aria-current]');
      const settle = () => {
        if (!current() && performance.now() < deadline) return requestAnimationFrame(settle);
        setTimeout(() => done({ ...result, current: current()?.dataset.path ?? null,
          address: new URL(location.href).searchParams.get('item') }), 600);
      };
      requestAnimationFrame(settle);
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

// Rows of the generated photos and of their root, written as the sync would leave them, the
// root granted first through the folder picker as adding it does (the image scheme serves
// pictures of the granted folders only).
const PREPARE = `
  const [root, rows, done] = arguments;
  (async () => {
    const now = new Date().toISOString();
    const picked = await window.__korvoIpc('plugin:dialog|open', { directory: true, recursive: true });
    if (!picked.ok || picked.value !== root) throw new Error('the picker did not grant the folder: ' + JSON.stringify(picked));
    const run = async (sql, params) => {
      const r = await window.__korvoIpc('db_execute', { sql, params });
      if (!r.ok) throw new Error(r.error);
    };
    await run('INSERT INTO roots (root_path, display_name, last_synced_at, added_at) VALUES (?, ?, ?, ?)',
      [root, root.slice(root.lastIndexOf('/') + 1), now, now]);
    for (let i = 0; i < rows.length; i += 500) {
      const chunk = rows.slice(i, i + 500);
      await run('INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height, ' +
        'modified_at, camera, created_at, updated_at) VALUES ' + chunk.map(() => '(?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)').join(', '),
        chunk.flatMap(([path, size, mtime]) => [path, path.slice(path.lastIndexOf('/') + 1), root,
          'image/jpeg', size, 160, 120, mtime, 'Canon EOS R5', now, now]));
    }
  })().then(() => done(null), (e) => done(String(e)));
`;

// From the top, `makeCurrent` (an expression) makes a far item current: it must be scrolled
// into view. In the browse grid, with nothing current, ArrowLeft makes the last item current.
const FAR_CURRENT = `
  const [areaExpr, makeCurrent, currentSelector, done] = arguments;
  const area = eval(areaExpr);
  area.scrollTop = 0;
  requestAnimationFrame(() => {
    eval(makeCurrent);
    const deadline = performance.now() + 5000;
    const look = () => {
      const cell = document.querySelector(currentSelector);
      const a = area.getBoundingClientRect();
      const c = cell?.getBoundingClientRect();
      const path = cell?.dataset.path ?? cell?.dataset.benchCell ?? null;
      if (c && c.top >= a.top - 1 && c.bottom <= a.bottom + 1) return done({ shown: true, path, scrollTop: area.scrollTop });
      if (performance.now() > deadline) return done({ shown: false, path, scrollTop: area.scrollTop });
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
`;

// Mounts the bench entry's grid over the folder's photos in a layer of its own.
const MOUNT_ALONE = `
  const [folder, done] = arguments;
  window.__korvoIpc('db_select', { sql: 'SELECT path, filename, mime_type, modified_at FROM photos WHERE parent_path = ? ORDER BY filename COLLATE NOCASE', params: [folder] }).then((reply) => {
    const layer = document.createElement('div');
    layer.id = 'bench-grid';
    layer.className = 'bg-base-100';
    layer.style.cssText = 'position:fixed;inset:94px 240px 0 280px;z-index:100';
    document.body.append(layer);
    const items = reply.value.map(([path, filename, mimeType, modifiedAt]) => ({ path, filename, isFolder: false, mimeType, modifiedAt }));
    window.__benchGrid = window.KorvoBenchGrid.show(layer, items);
    requestAnimationFrame(() => requestAnimationFrame(() => done(items.length)));
  });
`;

/** Every process below `pid`, itself left out. */
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      found.push(c);
      walk(c);
    }
  };
  walk(pid);
  return found;
}

/**
 * The proportional set size, in MiB, of the program's web content process, and its anonymous
 * part: the file-backed rest is the libraries' pages, whose share falls and rises with the other
 * processes that map them (another web process started meanwhile halves it).
 */
async function webProcessPss(app) {
  const pid = await webProcess(app);
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const mib = (name) =>
    Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0) /
    1024;
  const found = { pss: mib("Pss"), anon: mib("Pss_Anon") };
  if (REGIONS) found.regions = anonRegions(pid);
  return found;
}

/** The one web content process of the program. */
async function webProcess(app) {
  const all = (await app.programPids()).flatMap((p) => [p, ...descendants(p)]);
  const web = all.filter((p) => {
    try {
      const argv0 = readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[0];
      return basename(argv0) === "WebKitWebProcess";
    } catch {
      return false;
    }
  });
  if (web.length !== 1)
    throw new Error(`expected one web process, found ${web.length}`);
  return web[0];
}

const CLOCK_TICKS = Number(
  execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }),
);
const TICK_MS = 1000 / CLOCK_TICKS;

/** The fields of the web process's main thread's stat line after its name (from the state on). */
function mainThreadStat(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

/**
 * The processor time (ms) the web process's main thread has used: it runs the page's scripts,
 * style, layout and painting, so its time per frame hardly depends on what else the machine
 * runs, unlike the frames' own length.
 */
function mainThreadMs(pid) {
  const fields = mainThreadStat(pid);
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

/**
 * What the host took: on a virtual machine the host now and then runs other work on the
 * processor the page's thread is on, which the guest counts as stolen time ("steal" in
 * /proc/stat). Every few ms through a pass: each processor's stolen time and the processor the
 * web process's main thread was last on.
 */
function stealSampler(pid) {
  const samples = [];
  const read = () => {
    const steal = new Map();
    for (const m of readFileSync("/proc/stat", "utf8").matchAll(
      /^cpu(\d+) (.*)$/gm,
    ))
      steal.set(m[1], Number(m[2].trim().split(/\s+/)[7]));
    const cpu = mainThreadStat(pid)[36];
    samples.push({
      at: performance.timeOrigin + performance.now(),
      cpu,
      steal,
    });
  };
  read();
  const timer = setInterval(read, 5);
  return () => {
    clearInterval(timer);
    read();
    return samples;
  };
}

/** The clock ticks the host took of processor `cpu` between two samples. */
const stealTicks = (before, after, cpu) =>
  after.steal.get(cpu) - before.steal.get(cpu);

/**
 * The ms the host took, in [from, to], of the processors the main thread was on then, as the
 * least and the most it can have been: /proc/stat counts whole clock ticks, so k ticks more
 * are anything between k - 1 and k + 1 ticks of time.
 */
function stolenMs(samples, [from, to]) {
  const before = samples.findLast((s) => s.at <= from) ?? samples[0];
  const after = samples.find((s) => s.at >= to) ?? samples.at(-1);
  const cpus = new Set(
    samples
      .filter((s) => s.at >= before.at && s.at <= after.at)
      .map((s) => s.cpu),
  );
  const ticks = Math.max(...[...cpus].map((c) => stealTicks(before, after, c)));
  return ticks > 0 ? [(ticks - 1) * TICK_MS, (ticks + 1) * TICK_MS] : [0, 0];
}

/** One SCROLL pass, with the web process's main-thread time per frame beside its figures. */
async function scrollPass(session, pid, area, cells) {
  const before = mainThreadMs(pid);
  const stolen = stealSampler(pid);
  let result = await session.executeAsync(SCROLL, area, cells, true);
  while (result.more)
    result = await session.executeAsync(SCROLL, area, cells, false);
  const samples = stolen();
  const longStolen = (result.longSpan ?? []).map((span) =>
    stolenMs(samples, span),
  );
  const [first, last] = [samples[0], samples.at(-1)];
  const cpus = [...first.steal.keys()];
  const stolenAll = cpus.reduce(
    (sum, c) => sum + stealTicks(first, last, c),
    0,
  );
  return {
    ...result,
    busy: (mainThreadMs(pid) - before) / result.frames,
    longStolen,
    // Per processor, over the whole pass.
    hostMs: (stolenAll * TICK_MS) / cpus.length,
  };
}

/**
 * Over 50 ms only by what the host took: each long frame, less the least time the host can
 * have taken of the page's processor meanwhile, comes to 50 ms or less.
 */
const hostOnly = (r) =>
  r.longSpan.every(([from, to], i) => to - from - r.longStolen[i][0] <= 50);

/**
 * The web process's anonymous memory (MiB) by kind of mapping: the heap, unnamed mappings by size
 * (malloc's arenas and large blocks, the engines' own heaps), and named ones by their name.
 */
function anonRegions(pid) {
  const groups = new Map();
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1048576;
      const name = head[3];
      current =
        name === ""
          ? size < 1
            ? "unnamed <1M"
            : size <= 16
              ? "unnamed 1-16M"
              : size <= 64
                ? "unnamed 16-64M"
                : "unnamed >64M"
          : name.startsWith("/")
            ? null
            : name;
      continue;
    }
    const pss = /^Anonymous:\s+(\d+) kB/.exec(line);
    if (pss && current) {
      const g = groups.get(current) ?? { mib: 0, maps: 0 };
      g.mib += Number(pss[1]) / 1024;
      g.maps += 1;
      groups.set(current, g);
    }
  }
  return [...groups]
    .filter(([, g]) => g.mib >= 1)
    .sort((a, b) => b[1].mib - a[1].mib)
    .map(([name, g]) => `${name} ${g.mib.toFixed(0)} (${g.maps})`)
    .join(", ");
}

// Until every picture in the view has loaded (or 10 s), then a moment for the page to settle;
// answers the cells in view and the pictures shown in them.
const PICTURES_SHOWN = `
  const done = arguments[0];
  const deadline = performance.now() + 10000;
  const look = () => {
    const area = document.querySelector('[data-layout=grid] .overflow-y-auto');
    const a = area.getBoundingClientRect();
    const seen = [...area.querySelectorAll('img')].filter((i) => {
      const r = i.getBoundingClientRect();
      return r.bottom > a.top && r.top < a.bottom;
    });
    if ((seen.length > 0 && seen.every((i) => i.complete)) || performance.now() > deadline)
      return setTimeout(() => done({
        cells: area.querySelectorAll('[data-path]').length,
        shown: seen.filter((i) => i.complete && i.naturalWidth > 0).length,
      }), 2000);
    setTimeout(look, 100);
  };
  look();
`;
const settle = (s) => s.executeAsync("setTimeout(arguments[0], 3000)");

const ms = (n) => `${n.toFixed(1)} ms`;
const fmt = (r) =>
  `longest ${ms(r.longest)}, p95 ${ms(r.p95)} over ${r.frames} frames (${r.over50 ?? "-"} over 50 ms), most cells ${r.most}` +
  (r.busy === undefined
    ? ""
    : `\n    web process main thread busy ${ms(r.busy)} per frame; the host took ${r.hostMs.toFixed(0)} ms of each processor in the pass`) +
  `\n    longest frames: ${r.top.map((m) => m.toFixed(0)).join(", ")} ms` +
  (r.longAt?.length
    ? `\n    frames over 50 ms at ${r.longAt
        .slice(0, 12)
        .map(
          (s, i) =>
            `${s.toFixed(1)} s` +
            (r.longStolen?.[i][1]
              ? ` (host ${r.longStolen[i].map((m) => m.toFixed(0)).join("-")} ms)`
              : ""),
        )
        .join(", ")}${r.longAt.length > 12 ? ", …" : ""} into the pass`
    : "") +
  (r.script
    ? `\n    page work per frame: scroll handlers and updates longest ${ms(r.script.longest)} (p95 ${ms(r.script.p95)}), ` +
      `style and layout longest ${ms(r.layout.longest)} (p95 ${ms(r.layout.p95)}); in the longest frame ${ms(r.atLongest.script)} + ${ms(r.atLongest.layout)}`
    : "");

const benchGrid = MEMORY_ONLY || BROWSE_ONLY ? null : await buildBenchGrid();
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
  scriptDialogs(profile).answer(folder);
  const rows = readdirSync(folder)
    .filter((n) => n.endsWith(".jpg"))
    .sort()
    .map((n) => {
      const st = statSync(join(folder, n));
      return [join(folder, n), st.size, st.mtime.toISOString()];
    });
  app = await launch(profile);
  const s = app.session;
  await s.setWindowRect({ width: 1280, height: 900 });
  // A scroll through 10,000 items runs longer than the driver's default script time.
  await s.request("POST", "/timeouts", { script: 900_000 });
  // The program's own start-up writes come first.
  await s.waitFor("return location.pathname === '/home'");
  t = performance.now();
  const failed = await s.executeAsync(PREPARE, folder, rows);
  if (failed) throw new Error(`preparing the library failed: ${failed}`);
  await s.navigate(
    `korvo://localhost/browse?folder=${encodeURIComponent(folder)}`,
  );
  await s
    .waitFor(
      // Digit grouping depends on the web view's locale data.
      `return (document.querySelector('[data-testid=summary]')?.textContent ?? '').replace(/[^0-9+a-z]/g, '').includes('${PHOTOS}') && document.querySelectorAll('[data-path]').length > 0`,
      120_000,
    )
    .catch(async (e) => {
      const shown = await s.execute(
        "return document.querySelector('[data-testid=summary]')?.textContent ?? document.body.innerText.slice(0, 300)",
      );
      throw new Error(
        `the browse page never showed the photos (it shows: ${shown})`,
        { cause: e },
      );
    });
  console.log(
    `library prepared and browsed in ${((performance.now() - t) / 1000).toFixed(1)} s`,
  );
  const area = "document.querySelector('[data-layout=grid] .overflow-y-auto')";
  const opened = await s.executeAsync(PICTURES_SHOWN);
  console.log(
    `pictures shown with the page first open: ${opened.shown} (cells ${opened.cells})`,
  );
  const pssOpen = await webProcessPss(app);
  const loads = [loadavg()[0]];
  const web = await webProcess(app);
  const cold = await scrollPass(s, web, area, "[data-path]");
  const pssFirstPass = await webProcessPss(app);
  loads.push(loadavg()[0]);
  const warm = await scrollPass(s, web, area, "[data-path]");
  loads.push(loadavg()[0]);
  const pssScrolled = await webProcessPss(app);
  await settle(s);
  const pssSettled = await webProcessPss(app);
  console.log(`browse grid, cold:   ${fmt(cold)}`);
  console.log(`browse grid, warm:   ${fmt(warm)}`);
  const longest = Math.max(cold.longest, warm.longest);
  const calm = Math.max(...loads) < 4;
  console.log(
    `  load average (1 min) before, between and after the passes: ${loads.map((l) => l.toFixed(2)).join(", ")}; ` +
      `goal no frame over 50 ms in either pass: ${
        longest <= 50
          ? "met"
          : [cold, warm].every(hostOnly)
            ? "missed by the host's time alone (each frame over 50 ms, less what the host took of the page's processor meanwhile, 50 ms or less)"
            : "missed"
      }` +
      (calm ? "" : " (load 4 or more: not a measurement of the goal)"),
  );
  const pssRatio = pssSettled.pss / pssOpen.pss;
  const mem = (m) => `${m.pss.toFixed(0)} MiB (anonymous ${m.anon.toFixed(0)})`;
  console.log(
    `web process PSS: page first open ${mem(pssOpen)}; after the first pass ${mem(pssFirstPass)}, the second ` +
      `${mem(pssScrolled)}, 3 s later ${mem(pssSettled)}: ${pssRatio.toFixed(2)}x, anonymous ` +
      `${(pssSettled.anon / pssOpen.anon).toFixed(2)}x (goal at most 1.3x: ${pssRatio <= 1.3 ? "met" : "missed"})`,
  );
  // The libraries' share of the PSS moves with other processes mapping them (and its pages
  // count as private once no other process maps them), which the goal is not about: the
  // anonymous figures above are the process's own.
  const shared = (m) => m.pss - m.anon;
  if (Math.abs(shared(pssSettled) - shared(pssOpen)) > 10)
    console.log(
      `  the libraries' share of the PSS moved from ${shared(pssOpen).toFixed(0)} to ${shared(pssSettled).toFixed(0)} MiB: ` +
        "other processes mapping them started or ended meanwhile",
    );
  if (REGIONS)
    for (const [when, m] of [
      ["page first open", pssOpen],
      ["after the first pass", pssFirstPass],
      ["after the second", pssScrolled],
      ["3 s later", pssSettled],
    ])
      console.log(`  anonymous MiB (mappings), ${when}: ${m.regions}`);
  if (!MEMORY_ONLY) {
    const last = await s.execute(
      `return !!document.querySelector('[data-path="${rows.at(-1)[0]}"]')`,
    );
    const far = await s.executeAsync(
      FAR_CURRENT,
      area,
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true, cancelable: true }))",
      "[data-path][aria-current]",
    );
    await s.executeAsync(
      "const done = arguments[0]; document.querySelector('[data-layout=grid] .overflow-y-auto').scrollTop = 0; setTimeout(done, 300);",
    );
    // From the last item, 200 presses wrap round to the 200th.
    const arrows = await s.executeAsync(ARROWS);
    const wanted = rows[199][0];
    console.log(
      `ArrowRight x200:     ${fmt(arrows)} (current ${basename(arrows.current ?? "none")}, address ${basename(arrows.address ?? "none")})`,
    );
    console.log(
      `checks: last item reachable ${last ? "yes" : "NO"}; far current item ${basename(far.path ?? "none")} in view ${far.shown ? "yes" : "NO"}; ` +
        `200 presses moved 200 places ${arrows.current === wanted ? "yes" : "NO"}, address followed ${arrows.address === wanted ? "yes" : "NO"}; ` +
        `cells under 200 ${Math.max(cold.most, warm.most, arrows.most) < 200 ? "yes" : "NO"}`,
    );

    if (!BROWSE_ONLY) {
      // The virtual grid alone, from the bench entry's library build, in a layer over the page.
      await s.execute(
        `${benchGrid}; window.KorvoBenchGrid = KorvoBenchGrid; return true;`,
      );
      const alone = await s.executeAsync(MOUNT_ALONE, folder);
      const aloneArea = "document.querySelector('#bench-grid .bench-area')";
      const aloneFirst = await scrollPass(
        s,
        web,
        aloneArea,
        "[data-bench-cell]",
      );
      const aloneSecond = await scrollPass(
        s,
        web,
        aloneArea,
        "[data-bench-cell]",
      );
      const aloneLast = await s.execute(
        `return !!document.querySelector('[data-bench-cell="${rows.at(-1)[0]}"]')`,
      );
      const aloneFar = await s.executeAsync(
        FAR_CURRENT,
        aloneArea,
        `window.__benchGrid.setCurrent(${JSON.stringify(rows[Math.floor(rows.length * 0.9)][0])})`,
        "[data-bench-cell][aria-current]",
      );
      const pictures = await s.execute(
        "return [...document.querySelectorAll('#bench-grid img')].filter((i) => i.complete && i.naturalWidth > 0 && i.currentSrc.startsWith('image://')).length",
      );
      await s.execute(
        "window.__benchGrid.remove(); document.getElementById('bench-grid').remove(); return true;",
      );
      console.log(
        `VirtualGrid alone (${alone} items), first pass: ${fmt(aloneFirst)}`,
      );
      console.log(`VirtualGrid alone, second pass: ${fmt(aloneSecond)}`);
      console.log(
        `checks: last item reachable ${aloneLast ? "yes" : "NO"}; far current item ${basename(aloneFar.path ?? "none")} in view ${aloneFar.shown ? "yes" : "NO"}; ` +
          `pictures shown through the image scheme ${pictures}; cells under 200 ${Math.max(aloneFirst.most, aloneSecond.most) < 200 ? "yes" : "NO"}`,
      );

      const peerCells = await s.executeAsync(PEER, folder);
      const peer = await scrollPass(
        s,
        web,
        "document.getElementById('peer-grid')",
        ".peer-cell",
      );
      const peerWarm = await scrollPass(
        s,
        web,
        "document.getElementById('peer-grid')",
        ".peer-cell",
      );
      console.log(
        `peer, all ${peerCells} cells in the page, first pass: ${fmt(peer)}`,
      );
      console.log(`peer, second pass:   ${fmt(peerWarm)}`);
    }
  }
} finally {
  await app?.stop();
  await removeProfile(profile);
  await vite.close();
}
