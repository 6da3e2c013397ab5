#!/usr/bin/env node
// Connecting a folder of 10,000 small JPEGs in the real window, as a user does: the program
// under Xvfb through WebKitWebDriver, the browse page open, Add Folder answered by the scripted
// picker. Timed from the click to the first cells in the grid and to a complete library (every
// photo's row written, the sync's progress gone). Beside it, in the same run, the engine path:
// the front end's own `syncFolderDeep` of a copy of the same folder against the native commands
// through korvo-ipc. Goals: the window at most 1.5x the engine path, the first cells within 3 s.
//
//   scripts/with-session node bench/sync-window.mjs [--photos 10000]
//
// Needs native/build/korvo, korvo-ipc and korvo-make-photos, and WebKitWebDriver.
import {
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { frontEnd, option } from './front-end.mjs';
import { childPids, cpuClock, loadAverage } from './machine.mjs';

const PHOTOS = option('photos', 10000);
const WINDOW_GOAL = 1.5;
const FIRST_CELLS_GOAL_MS = 3000;

const vite = await frontEnd();
const load = vite.load;
const { launch, makeProfile, processFamily, removeProfile } = await load(
  '/tests/e2e/harness.ts',
);
const { makePhotoFolder, scriptDialogs, seedPreferences } = await load('/tests/e2e/equipment.ts');

const ms = (x) => `${(x / 1000).toFixed(2)} s`;
const met = (ok) => (ok ? 'met' : 'NOT met');

/** User and system CPU seconds of the processes, by pid. */
function cpuSeconds(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, (Number(fields[11]) + Number(fields[12])) / 100);
    } catch {
      // ended
    }
  }
  return out;
}

// ---- The engine path: the same folder through korvo-ipc ----------------------------------

async function enginePath(folder) {
  const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'korvo-sync-engine-')));
  const answers = join(tmp, 'answers.json');
  writeFileSync(answers, JSON.stringify([folder]));
  const { startKorvoIpc } = await load('/src/lib/bridge/testing.ts');
  const { setTransport } = await load('/src/lib/bridge/index.ts');
  const { initDatabase } = await load('/src/lib/db/migrations.ts');
  const { open } = await load('/src/lib/platform/dialog.ts');
  const { syncFolderDeep } = await load('/src/lib/sync/engine.ts');
  const ipc = await startKorvoIpc({
    env: {
      KORVO_DIALOG_ANSWERS: answers,
      HOME: tmp,
      XDG_DATA_HOME: join(tmp, 'data'),
    },
  });
  setTransport(ipc.transport);
  try {
    if ((await open({ directory: true, recursive: true })) !== folder)
      throw new Error('picker did not grant the folder');
    await initDatabase();
    const log = console.log;
    console.log = () => {};
    const clock = cpuClock(childPids('korvo-ipc'));
    const started = performance.now();
    const result = await syncFolderDeep(folder);
    const wallMs = performance.now() - started;
    const cpu = clock();
    console.log = log;
    if (!result.ok) throw new Error(result.error.message);
    return { wallMs, items: result.value.length, cpu: cpu.self + cpu.running, cpuParts: cpu };
  } finally {
    await ipc.close();
    rmSync(tmp, { recursive: true, force: true });
  }
}

// ---- The window ---------------------------------------------------------------------------

async function windowPath(profile, folder) {
  seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
  const dialogs = scriptDialogs(profile);
  dialogs.answer(folder);
  const app = await launch(profile);
  const s = app.session;
  try {
    await s.waitFor("return location.pathname === '/home'");
    await s.navigate('korvo://localhost/browse');
    await s.waitFor("return document.body.innerText.includes('No folders added yet.')");
    const pids = processFamily(await app.programPids());
    const cpuBefore = cpuSeconds(pids);
    // The page watches itself: the first cell and the complete library, each by its own clock,
    // so the driver's round trips take no part in the times.
    await s.execute(
      `
      const [expected] = arguments;
      const watch = { started: 0, firstCells: 0, complete: 0, error: '' };
      window.__syncBench = watch;
      const seeCells = () => {
        if (document.querySelector('[data-layout] [data-path]')) {
          watch.firstCells = performance.now();
          return;
        }
        requestAnimationFrame(seeCells);
      };
      // Done once the sync's spinner beside the root is gone and every row is written. The
      // spinner is looked up, not the page's text: reading the text lays the page out, which
      // would slow the page being measured. It is looked for as the folder list changes (a
      // mutation observer on that panel alone, called right after the change) and, should a
      // change come unseen, every 20 ms as well; the time is when the spinner was seen gone,
      // not when the count came back.
      const panel = document.querySelector('[data-testid="panel-left"]');
      let checking = false;
      const check = async () => {
        if (watch.complete || checking || document.querySelector('[data-testid="root-sync"]'))
          return;
        const seen = performance.now();
        checking = true;
        try {
          const reply = await window.__korvoIpc('db_select', {
            sql: 'SELECT count(*) FROM photos WHERE is_folder = 0',
            params: [],
          });
          const rows = reply.ok ? reply.value[0][0] : -1;
          if (rows >= expected) {
            watch.complete = seen;
            observer.disconnect();
          }
        } catch (e) {
          watch.error = String(e);
        } finally {
          checking = false;
        }
      };
      const observer = new MutationObserver(() => void check());
      const poll = () => {
        if (watch.complete) return;
        void check();
        setTimeout(poll, 20);
      };
      panel.querySelector('.btn-primary').addEventListener(
        'click',
        () => {
          watch.started = performance.now();
          requestAnimationFrame(seeCells);
          observer.observe(panel, { childList: true, subtree: true });
          setTimeout(poll, 20);
        },
        { once: true, capture: true },
      );`,
      PHOTOS,
    );
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor('return window.__syncBench.complete > 0', 600_000);
    const watch = await s.execute('return window.__syncBench');
    const after = cpuSeconds(pids);
    let cpu = 0;
    const byName = new Map();
    for (const [pid, seconds] of after) {
      const used = seconds - (cpuBefore.get(pid) ?? 0);
      cpu += used;
      let name = String(pid);
      try {
        name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      } catch {
        // ended
      }
      byName.set(name, (byName.get(name) ?? 0) + used);
    }
    return {
      wallMs: watch.complete - watch.started,
      firstCellsMs: watch.firstCells ? watch.firstCells - watch.started : NaN,
      cpu,
      byName,
    };
  } finally {
    await app.stop();
  }
}

const profile = await makeProfile();
try {
  const folder = join(profile.home, 'Pictures', 'Many');
  const made = performance.now();
  makePhotoFolder(folder, { count: PHOTOS, subfolder: '', video: false, size: '64x48' });
  const files = readdirSync(folder).filter((n) => n.endsWith('.jpg')).length;
  console.log(`folder: ${files} JPEGs (64x48 with EXIF), made in ${ms(performance.now() - made)}`);

  const engine = await enginePath(folder);
  console.log(
    `\nengine path (korvo-ipc): syncFolderDeep of ${engine.items} items in ${ms(engine.wallMs)}, ` +
      `CPU ${engine.cpu.toFixed(1)} s (this process ${engine.cpuParts.self.toFixed(1)} s, korvo-ipc ${engine.cpuParts.running.toFixed(1)} s)`,
  );
  console.log(`  ${loadAverage()}`);

  const window = await windowPath(profile, folder);
  console.log(`window: Add Folder to a complete library in ${ms(window.wallMs)}`);
  console.log(`  first cells after ${ms(window.firstCellsMs)}`);
  const parts = [...window.byName]
    .filter(([, seconds]) => seconds >= 0.05)
    .map(([name, seconds]) => `${name} ${seconds.toFixed(1)} s`)
    .join(', ');
  console.log(`  CPU of the program's processes meanwhile: ${window.cpu.toFixed(1)} s (${parts})`);
  console.log(`  ${loadAverage()}`);

  const ratio = window.wallMs / engine.wallMs;
  console.log(
    `\nwindow / engine path: ${ratio.toFixed(2)}x (goal: at most ${WINDOW_GOAL}x) ${met(ratio <= WINDOW_GOAL)}`,
  );
  console.log(
    `first cells: ${ms(window.firstCellsMs)} (goal: within ${ms(FIRST_CELLS_GOAL_MS)}) ${met(window.firstCellsMs <= FIRST_CELLS_GOAL_MS)}`,
  );
} finally {
  await vite.close();
  await removeProfile(profile);
}
