#!/usr/bin/env node
// A returning start of the real window: a folder of 3,000 small JPEGs connected in an earlier
// session (Add Folder, answered by the scripted picker, until every row is written), then the
// program started again, several times, each a fresh process on the same library. Timed from the
// window's map (its X window seen viewable, polled every few milliseconds) to the last folder's
// first cells: the first cell in the grid, read as the start of the first picture the grid asks
// the image scheme for (the page's resource timing, which the page records itself, so the
// driver's round trips take no part). Beside it, in the same run, the peer: WebKit's own
// MiniBrowser, a bare WebKitGTK window, opening a static page with the same pictures as plain
// <img> elements from file:, timed the same way. Goal: the first cells at most 1.0 s after the
// map. CPU seconds of the program's processes and the load average beside each start.
//
//   scripts/with-session node bench/start-window.mjs [--photos 3000] [--runs 3]
//
// Needs native/build/korvo and korvo-make-photos, WebKitWebDriver, MiniBrowser and xwininfo.
import { execFile, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { promisify } from 'node:util';
import { frontEnd, option } from './front-end.mjs';
import { loadAverage } from './machine.mjs';

const PHOTOS = option('photos', 3000);
const RUNS = option('runs', 3);
const GOAL_MS = 1000;
const MINI_BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

const run = promisify(execFile);
const vite = await frontEnd();
const load = vite.load;
const { korvoBinary, launch, makeProfile, processFamily, removeProfile } = await load(
  '/tests/e2e/harness.ts',
);
const { makePhotoFolder, scriptDialogs, seedPreferences } = await load('/tests/e2e/equipment.ts');
const { newSession } = await load('/tests/e2e/webdriver.ts');

const ms = (x) => `${x.toFixed(0)} ms`;
const now = () => performance.timeOrigin + performance.now();

/** User and system CPU seconds of the processes together. */
function cpuSeconds(pids) {
  let sum = 0;
  for (const pid of pids)
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += (Number(fields[11]) + Number(fields[12])) / 100;
    } catch {
      // ended
    }
  return sum;
}

/** The ids of the X windows whose name or class is `title`. */
async function windowsNamed(title) {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  return stdout
    .split('\n')
    .filter((l) => l.includes(`"${title}"`))
    .map((l) => l.trim().split(' ')[0]);
}

/**
 * Polls the X server until a new window named `title` (none of `before`, the ids there before
 * the start: a window of an earlier run may not be gone yet) is viewable; resolves with the epoch
 * milliseconds it was first seen so (within the poll's few milliseconds), NaN when it was not
 * seen within a minute.
 */
function watchMap(title, before, stop) {
  const deadline = now() + 60_000;
  return (async () => {
    while (!stop.done && now() < deadline) {
      try {
        for (const id of await windowsNamed(title)) {
          if (before.has(id)) continue;
          const { stdout } = await run('xwininfo', ['-id', id]);
          if (/Map State: IsViewable/.test(stdout)) return now();
        }
      } catch {
        // not there yet
      }
      await new Promise((r) => setTimeout(r, 2));
    }
    return NaN;
  })();
}

// Installed in the page as early as the driver can reach it, again in each new document: the
// time (on the page's clock) of the first frame with a cell, and the page's origin on the epoch
// clock; with its first contentful paint.
const WATCH_CELLS = `
  const [selector] = arguments;
  if (!window.__startBench) {
    const watch = { cells: 0, lateBy: 0 };
    window.__startBench = watch;
    if (document.querySelector(selector)) watch.lateBy = performance.now();
    const look = () => {
      if (document.querySelector(selector)) watch.cells = performance.now();
      else requestAnimationFrame(look);
    };
    look();
  }
  const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
  const nav = performance.getEntriesByType('navigation')[0];
  return { ...window.__startBench, origin: performance.timeOrigin,
    firstPaint: paint ? paint.startTime : null, path: location.pathname + location.search,
    page: nav ? { response: nav.responseEnd, interactive: nav.domInteractive, loaded: nav.loadEventEnd } : null,
    marks: performance.getEntriesByType('mark').map((m) => m.name + ' ' + m.startTime.toFixed(0)).join(', ') };
`;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

/**
 * Starts `binary` under its own WebKitWebDriver with the profile's environment and watches it:
 * its window's map, and in its page the first frame with `selector` (after `navigate` to a URL
 * for the peer, which opens no page of its own). The epoch times, and the CPU seconds of the
 * processes meanwhile.
 */
async function start(profile, { binary, title, selector, navigate }) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...profile.env },
    stdio: 'ignore',
  });
  const stop = { done: false };
  let session;
  try {
    for (let k = 0; ; k++) {
      try {
        await fetch(`${base}/status`);
        break;
      } catch (e) {
        if (k > 400) throw e;
        await new Promise((r) => setTimeout(r, 10));
      }
    }
    const before = new Set(await windowsNamed(title).catch(() => []));
    const mapped = watchMap(title, before, stop);
    const started = now();
    session = await newSession(base, binary, ['--automation']);
    if (navigate) await session.navigate(navigate);
    let seen;
    const deadline = now() + 60_000;
    for (;;) {
      try {
        seen = await session.execute(WATCH_CELLS, selector);
        if (seen.cells) break;
      } catch {
        // between documents
      }
      if (now() > deadline) throw new Error(`no ${selector} within a minute`);
      await new Promise((r) => setTimeout(r, 5));
    }
    stop.done = true;
    const mapAt = await mapped;
    const cpu = cpuSeconds(processFamily(childrenOf(driver.pid)));
    return {
      spawnToMap: mapAt - started,
      mapToOrigin: seen.origin - mapAt,
      mapToFirstPaint: seen.firstPaint === null ? NaN : seen.origin + seen.firstPaint - mapAt,
      mapToCells: seen.origin + seen.cells - mapAt,
      originToCells: seen.cells,
      late: seen.lateBy > 0,
      page: seen.page,
      marks: seen.marks,
      cpu,
      path: seen.path,
    };
  } finally {
    stop.done = true;
    await session?.close().catch(() => {});
    driver.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 1000));
    for (const pid of processFamily([driver.pid]))
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended
      }
  }
}

/** The processes whose parent is `parent`. */
function childrenOf(parent) {
  const out = [];
  for (const entry of readdirSync('/proc'))
    if (/^\d+$/.test(entry))
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent)
          out.push(Number(entry));
      } catch {
        // ended
      }
  return out;
}

const describe = (r) =>
  `map ${ms(r.spawnToMap)} after the start; from the map: page origin ${ms(r.mapToOrigin)}, ` +
  `first paint ${ms(r.mapToFirstPaint)}, first cells ${ms(r.mapToCells)}` +
  `${r.late ? ' (already there when first looked for: at most)' : ''}; ` +
  `CPU of its processes ${r.cpu.toFixed(2)} s until then`;

const profile = await makeProfile();
const peerProfile = await makeProfile();
try {
  const folder = join(profile.home, 'Pictures', 'Recent');
  makePhotoFolder(folder, { count: PHOTOS, subfolder: '', video: false, size: '160x120' });
  const photos = readdirSync(folder)
    .filter((n) => n.endsWith('.jpg'))
    .sort();
  console.log(`folder: ${photos.length} JPEGs (160x120 with EXIF)`);

  // The earlier session: the folder connected through Add Folder, every row written.
  seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
  scriptDialogs(profile).answer(folder);
  {
    const app = await launch(profile);
    try {
      const s = app.session;
      await s.navigate('korvo://localhost/browse');
      await s.waitFor("return document.body.innerText.includes('No folders added yet.')");
      await s.click('[data-testid="panel-left"] .btn-primary');
      await s.waitFor(
        `return !document.querySelector('[data-testid="root-sync"]') &&
          document.querySelectorAll('[data-layout] [data-path]').length > 0`,
        600_000,
      );
      const rows = await s.executeAsync(
        `const done = arguments[0];
        window.__korvoIpc('db_select', { sql: 'SELECT count(*) FROM photos WHERE is_folder = 0', params: [] })
          .then((r) => done(r.ok ? r.value[0][0] : -1), () => done(-1));`,
      );
      console.log(`connected: ${rows} photo rows`);
      // The visit is kept as the last location once the preferences are written.
      await s.executeAsync('setTimeout(arguments[0], 1500)');
    } finally {
      await app.stop();
    }
  }

  // The peer's page: the same pictures as plain images from file:.
  const peerPage = join(peerProfile.root, 'grid.html');
  writeFileSync(
    peerPage,
    `<!doctype html><title>Peer grid</title><style>body{margin:0;display:flex;flex-wrap:wrap}` +
      `img{width:160px;height:120px;object-fit:cover}</style>` +
      photos.map((n) => `<img loading="lazy" data-cell src="file://${join(folder, n)}">`).join(''),
  );

  const figures = { korvo: [], peer: [] };
  for (let k = 0; k < RUNS; k++) {
    const korvo = await start(profile, {
      binary: korvoBinary(),
      title: 'Korvo',
      selector: '[data-layout] [data-path]',
    });
    console.log(`start ${k + 1}: Korvo (${korvo.path}): ${describe(korvo)}`);
    if (korvo.page)
      console.log(
        `  its page from its origin: index.html ${ms(korvo.page.response)}, interactive ${ms(korvo.page.interactive)}, ` +
          `loaded ${ms(korvo.page.loaded)}, first paint ${ms(korvo.mapToFirstPaint - korvo.mapToOrigin)}, ` +
          `first cells ${ms(korvo.originToCells)}`,
      );
    if (korvo.marks) console.log(`  marks: ${korvo.marks}`);
    console.log(`  ${loadAverage()}`);
    figures.korvo.push(korvo.mapToCells);
    // The peer opens no page of its own: its page is loaded once its window is up, so its
    // figure is from the page's origin.
    const peer = await start(peerProfile, {
      binary: MINI_BROWSER,
      title: 'MiniBrowser',
      selector: '[data-cell]',
      navigate: `file://${peerPage}`,
    }).catch((e) => ({ error: String(e) }));
    console.log(
      peer.error
        ? `  peer (MiniBrowser): failed: ${peer.error.slice(0, 300)}`
        : `  peer (MiniBrowser, a bare WebKitGTK window): map ${ms(peer.spawnToMap)} after the start; ` +
            `first cells ${ms(peer.originToCells)} after its page's origin, first paint ` +
            `${ms(peer.mapToFirstPaint - peer.mapToOrigin)}; CPU of its processes ${peer.cpu.toFixed(2)} s ` +
            `until then (Korvo from its page's origin: cells ` +
            `${ms(korvo.originToCells)}, first paint ${ms(korvo.mapToFirstPaint - korvo.mapToOrigin)})`,
    );
  }
  const verdict = figures.korvo.map((m) => `${ms(m)} ${m <= GOAL_MS ? 'met' : 'NOT met'}`);
  console.log(`\nfirst cells after the map (goal at most ${ms(GOAL_MS)}): ${verdict.join(', ')}`);
} finally {
  await vite.close();
  await removeProfile(profile);
  await removeProfile(peerProfile);
}
