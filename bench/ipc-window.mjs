#!/usr/bin/env node
// The cost of one native call from the real window against the same call through korvo-ipc, in
// the same run: a trivial statement and the EXIF read of a small JPEG, one call at a time
// (latency) and many in flight (throughput), as a folder sync issues them. Each figure is the
// median of a few rounds; CPU seconds of the window's processes are printed beside it.
//
//   scripts/with-session node bench/ipc-window.mjs [--calls 4000] [--rounds 3]
//
// Needs native/build/korvo, korvo-ipc and korvo-make-photos, and WebKitWebDriver.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { frontEnd, option } from './front-end.mjs';
import { loadAverage } from './machine.mjs';

const CALLS = option('calls', 4000);
const ROUNDS = option('rounds', 3);
const IN_FLIGHT = 16;

const vite = await frontEnd();
const load = vite.load;
const { launch, makeProfile, removeProfile } = await load('/tests/e2e/harness.ts');
const { makePhotoFolder, seedPreferences } = await load('/tests/e2e/equipment.ts');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const us = (msPerCall) =>
  msPerCall >= 10 ? `${msPerCall.toFixed(1)} ms` : `${(msPerCall * 1000).toFixed(0)} µs`;

// A folder listing's worth of rows, shaped like the browse view's: 10,000 rows of 14 columns.
const LISTING_SQL =
  'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) ' +
  "SELECT '/home/user/Pictures/Many/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 0, " +
  "'/home/user/Pictures/Many', 'image/jpeg', 20000 + i, 64, 48, '2024-05-01T12:00:00.000Z', " +
  "'+02:00', '2024-05-01T12:00:00.000Z', 'Camera Model', 48.1 + i / 1e6, 11.5 FROM n";

/** The cases: a name, the call as `[cmd, args]`, and the calls per round (at most `CALLS`). */
function cases(photo) {
  return [
    ['SELECT 1', ['db_select', { sql: 'SELECT 1', params: [] }], CALLS],
    ['exif_extract', ['exif_extract', { path: photo }], CALLS],
    ['10,000 rows', ['db_select', { sql: LISTING_SQL, params: [] }], Math.min(CALLS, 20)],
  ];
}

/**
 * Milliseconds per call for `calls` calls of `call` with `inFlight` outstanding at once, by the
 * clock of whoever issues them. `send` is the transport to time.
 */
async function perCall(send, [cmd, args], calls, inFlight) {
  let next = 0;
  const worker = async () => {
    while (next < calls) {
      next++;
      await send(cmd, args);
    }
  };
  const started = performance.now();
  await Promise.all(Array.from({ length: inFlight }, worker));
  return (performance.now() - started) / calls;
}

// The same loop, run inside the page against the window's channel.
const PAGE_LOOP = `
  const [cmd, args, calls, inFlight] = arguments;
  window.__ipcBench = 0;
  let next = 0;
  const worker = async () => {
    while (next < calls) {
      next++;
      const reply = await window.__korvoIpc(cmd, args);
      if (!reply.ok) throw new Error(reply.error);
    }
  };
  const started = performance.now();
  Promise.all(Array.from({ length: inFlight }, worker)).then(
    () => { window.__ipcBench = (performance.now() - started) / calls; },
    (e) => { window.__ipcBench = -1; window.__ipcBenchError = String(e); },
  );`;

/** CPU seconds of the program and of its web process. */
function cpuSeconds(pids) {
  const out = { program: 0, page: 0 };
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const seconds = (Number(fields[11]) + Number(fields[12])) / 100;
      if (stat.includes('(korvo)')) out.program += seconds;
      else if (stat.includes('(WebKitWebProces)')) out.page += seconds;
    } catch {
      // ended
    }
  }
  return out;
}

async function throughKorvoIpc(list, folder) {
  const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'korvo-ipc-bench-')));
  const { startKorvoIpc } = await load('/src/lib/bridge/testing.ts');
  // The photo's folder is granted through the scripted folder picker, as the user grants one.
  const answers = join(tmp, 'answers.json');
  writeFileSync(answers, JSON.stringify([folder]));
  const ipc = await startKorvoIpc({
    env: { HOME: tmp, XDG_DATA_HOME: join(tmp, 'data'), KORVO_DIALOG_ANSWERS: answers },
  });
  const out = new Map();
  try {
    await ipc.transport('plugin:dialog|open', { directory: true, recursive: true });
    for (const [name, call, calls] of list)
      for (const inFlight of [1, IN_FLIGHT]) {
        const rounds = [];
        for (let r = 0; r < ROUNDS; r++)
          rounds.push(await perCall(ipc.transport, call, calls, inFlight));
        out.set(`${name}/${inFlight}`, median(rounds));
      }
  } finally {
    await ipc.close();
    rmSync(tmp, { recursive: true, force: true });
  }
  return out;
}

async function throughWindow(profile, list) {
  seedPreferences(profile, { welcomed: true, theme: 'light' });
  const app = await launch(profile);
  const s = app.session;
  const out = new Map();
  try {
    await s.waitFor("return location.pathname === '/home'");
    const pids = await app.programPids();
    const family = [
      ...new Set(
        pids.flatMap((pid) => {
          const kids = [pid];
          for (const entry of readdirSync('/proc')) {
            if (!/^\d+$/.test(entry)) continue;
            try {
              const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
              if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid)
                kids.push(Number(entry));
            } catch {
              // ended
            }
          }
          return kids;
        }),
      ),
    ];
    for (const [name, [cmd, args], calls] of list)
      for (const inFlight of [1, IN_FLIGHT]) {
        const rounds = [];
        const cpuBefore = cpuSeconds(family);
        for (let r = 0; r < ROUNDS; r++) {
          await s.execute(PAGE_LOOP, cmd, args, calls, inFlight);
          await s.waitFor('return window.__ipcBench !== 0', 120_000);
          const value = await s.execute('return window.__ipcBench');
          if (value < 0) throw new Error(await s.execute('return window.__ipcBenchError'));
          rounds.push(value);
        }
        const cpuAfter = cpuSeconds(family);
        const perCall = (part) => ((cpuAfter[part] - cpuBefore[part]) * 1000) / (ROUNDS * calls);
        out.set(`${name}/${inFlight}`, median(rounds));
        out.set(`${name}/${inFlight}/cpu`, {
          program: perCall('program'),
          page: perCall('page'),
        });
      }
  } finally {
    await app.stop();
  }
  return out;
}

const profile = await makeProfile();
try {
  const folder = join(profile.home, 'Pictures', 'One');
  makePhotoFolder(folder, {
    count: 1,
    subfolder: '',
    video: false,
    size: '64x48',
  });
  const photo = join(
    folder,
    readdirSync(folder).find((n) => n.endsWith('.jpg')),
  );
  const list = cases(photo);
  const engine = await throughKorvoIpc(list, folder);
  // The window reads the photo's folder as one the user granted.
  mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(profile.dataDir, 'persisted-scope.json'),
    JSON.stringify({ version: 1, folders: [folder] }),
  );
  const window = await throughWindow(profile, list);
  console.log(`up to ${CALLS} calls per round, median of ${ROUNDS} rounds; time per call`);
  for (const [name] of list)
    for (const inFlight of [1, IN_FLIGHT]) {
      const key = `${name}/${inFlight}`;
      const w = window.get(key);
      const k = engine.get(key);
      const cpu = window.get(`${key}/cpu`);
      console.log(
        `${name.padEnd(14)} ${String(inFlight).padStart(2)} in flight: window ${us(w).padStart(7)}` +
          ` (CPU: program ${us(cpu.program)}, web process ${us(cpu.page)}),` +
          ` korvo-ipc ${us(k).padStart(7)}, ` +
          `${(w / k).toFixed(2)}x`,
      );
    }
  console.log(loadAverage());
} finally {
  await vite.close();
  await removeProfile(profile);
}
