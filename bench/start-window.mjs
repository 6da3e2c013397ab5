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
const { launch, makeProfile, processFamily, removeProfile } = await load('/tests/e2e/harness.ts');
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

/**
 * Polls the X server until a top-level window whose name is `title` is viewable; resolves with
 * the epoch milliseconds it was first seen so (within the poll's few milliseconds), NaN when it
 * was not seen within a minute.
 */
function watchMap(title, stop) {
  const deadline = now() + 60_000;
  return (async () => {
    while (!stop.done && now() < deadline) {
      try {
        const { stdout } = await run('xwininfo', ['-name', title]);
        if (/Map State: IsViewable/.test(stdout)) return now();
      } catch {
        // not there yet
      }
      await new Promise((r) => setTimeout(r, 3));
    }
    return NaN;
  })();
}

// In the page, once cells are there: the epoch time of the page's origin and the start of its
// first picture request, with the first paint.
const PAGE_TIMES = `
  const [prefix] = arguments;
  const first = performance.getEntriesByType('resource').filter((e) => e.name.startsWith(prefix))
    .sort((a, b) => a.startTime - b.startTime)[0];
  const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
  return { origin: performance.timeOrigin, firstPicture: first ? first.startTime : null,
    firstPaint: paint ? paint.startTime : null, path: location.pathname + location.search };
`;

/** One start of the program; the times of its map and its first cells. */
async function oneStart(profile, { title, cells, prefix }) {
  const stop = { done: false };
  const mapped = watchMap(title, stop);
  const started = now();
  const app = await launch(profile);
  try {
    const s = app.session;
    await s.waitFor(`return !!document.querySelector(${JSON.stringify(cells)})`, 60_000);
    // The picture requests of the first cells have been made by the time they are drawn.
    await s.executeAsync('setTimeout(arguments[0], 500)');
    const page = await s.execute(PAGE_TIMES, prefix);
    stop.done = true;
    const mapAt = await mapped;
    const cpu = cpuSeconds(processFamily(await app.programPids()));
    const cellsAt = page.firstPicture === null ? NaN : page.origin + page.firstPicture;
    return {
      spawnToMap: mapAt - started,
      mapToOrigin: page.origin - mapAt,
      mapToFirstPaint: page.firstPaint === null ? NaN : page.origin + page.firstPaint - mapAt,
      mapToCells: cellsAt - mapAt,
      cpu,
      path: page.path,
    };
  } finally {
    stop.done = true;
    await app.stop();
  }
}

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
 * The peer: MiniBrowser under its own WebKitWebDriver, sent to the static page once its window
 * is up; the time of its map after the start and of its first picture request after the page's
 * origin.
 */
async function peerStart(profile, page) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...profile.env },
    stdio: 'ignore',
  });
  const stop = { done: false };
  try {
    for (let k = 0; ; k++) {
      try {
        await fetch(`${base}/status`);
        break;
      } catch (e) {
        if (k > 200) throw e;
        await new Promise((r) => setTimeout(r, 25));
      }
    }
    const mapped = watchMap('MiniBrowser', stop);
    const started = now();
    const s = await newSession(base, MINI_BROWSER, ['--automation']);
    try {
      const mapAt = await mapped;
      await s.navigate(`file://${page}`);
      await s.waitFor("return !!document.querySelector('[data-cell]')", 60_000);
      await s.executeAsync('setTimeout(arguments[0], 500)');
      const times = await s.execute(PAGE_TIMES, 'file://');
      return { spawnToMap: mapAt - started, originToCells: times.firstPicture ?? NaN };
    } finally {
      await s.close().catch(() => {});
    }
  } finally {
    stop.done = true;
    driver.kill('SIGTERM');
  }
}

const describe = (r) =>
  `map ${ms(r.spawnToMap)} after the start; from the map: page origin ${ms(r.mapToOrigin)}, ` +
  `first paint ${ms(r.mapToFirstPaint)}, first cells ${ms(r.mapToCells)}; ` +
  `CPU of its processes ${r.cpu.toFixed(2)} s (until the first cells and half a second more)`;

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
    const korvo = await oneStart(profile, {
      title: 'Korvo',
      cells: '[data-layout] [data-path]',
      prefix: 'image://',
    });
    console.log(`start ${k + 1}: Korvo (${korvo.path}): ${describe(korvo)}`);
    console.log(`  ${loadAverage()}`);
    figures.korvo.push(korvo.mapToCells);
    const peer = await peerStart(peerProfile, peerPage).catch((e) => ({ error: String(e) }));
    console.log(
      peer.error
        ? `  peer (MiniBrowser): failed: ${peer.error.slice(0, 300)}`
        : `  peer (MiniBrowser, a bare WebKitGTK window): map ${ms(peer.spawnToMap)} after the start; ` +
            `its page, loaded once the window was up: first picture ${ms(peer.originToCells)} after the page's origin ` +
            `(Korvo: ${ms(korvo.mapToCells - korvo.mapToOrigin)})`,
    );
  }
  const verdict = figures.korvo.map((m) => `${ms(m)} ${m <= GOAL_MS ? 'met' : 'NOT met'}`);
  console.log(`\nfirst cells after the map (goal at most ${ms(GOAL_MS)}): ${verdict.join(', ')}`);
} finally {
  await vite.close();
  await removeProfile(profile);
  await removeProfile(peerProfile);
}
