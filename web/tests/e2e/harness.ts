/**
 * Starts the real program for one test: its own HOME, XDG folders and data directory, a
 * WebKitWebDriver of its own, and a session whose window is the program's "main" window.
 */
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { appendFileSync, closeSync, mkdirSync, openSync, readdirSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { newSession, type Session } from './webdriver';

const here = dirname(fileURLToPath(import.meta.url));

/** Where each launch's output is kept, by profile and launch. */
export const LOGS = resolve(here, 'logs');

export function korvoBinary(): string {
  return process.env.KORVO_BIN || resolve(here, '../../../native/build/korvo');
}

export interface Profile {
  root: string;
  home: string;
  dataHome: string;
  /** The program's data directory. */
  dataDir: string;
  env: Record<string, string>;
}

/** A fresh set of folders for one program run (kept across restarts within a test). */
export async function makeProfile(): Promise<Profile> {
  const root = await mkdtemp(join(tmpdir(), 'korvo-e2e-'));
  const home = join(root, 'home');
  const dataHome = join(home, '.local', 'share');
  await mkdir(dataHome, { recursive: true });
  const env = {
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(root, 'run'),
  };
  await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return { root, home, dataHome, dataDir: join(dataHome, 'com.dx5.korvo'), env };
}

export async function removeProfile(profile: Profile): Promise<void> {
  // Helper processes of the web view may still be writing their caches as they end.
  await rm(profile.root, { recursive: true, force: true, maxRetries: 5 });
}

function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
    server.on('error', reject);
  });
}

async function waitForDriver(base: string): Promise<void> {
  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('WebKitWebDriver did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
}

export interface Running {
  session: Session;
  profile: Profile;
  /** The file holding the driver's and the program's output for this launch. */
  logPath: string;
  /** Ends the session, the program and the driver (the profile stays). */
  stop(): Promise<void>;
  /** The program's process ids (the driver's children). */
  programPids(): Promise<number[]>;
}

export interface LaunchOptions {
  env?: Record<string, string>;
  /** The program to run (default: the build's). */
  binary?: string;
  /** Command-line arguments after `--automation` (folders to open). */
  args?: string[];
}

/** The processes whose parent is `parent` (the driver starts the program as its child). */
/** Every running process's parent, by pid. */
function parentPids(): Map<number, number> {
  const parents = new Map<number, number>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The name in parentheses may hold spaces; the parent pid is the second field after it.
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  return parents;
}

function childrenOf(parent: number): number[] {
  return [...parentPids()].filter(([, ppid]) => ppid === parent).map(([pid]) => pid);
}

/** `roots` and every process below them (the web view's helpers are the program's children). */
export function processFamily(roots: number[]): number[] {
  const parents = parentPids();
  const family = new Set(roots);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parents)
      if (family.has(ppid) && !family.has(pid)) {
        family.add(pid);
        grew = true;
      }
  }
  return [...family];
}

export function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Sends `sig` to each of `pids` that still runs. */
function signal(pids: number[], sig: NodeJS.Signals): void {
  for (const pid of pids) {
    try {
      process.kill(pid, sig);
    } catch {
      // gone
    }
  }
}

/** Resolves once none of `pids` runs (an ended process not yet reaped counts as ended). */
async function ending(pids: number[], ms: number): Promise<number[]> {
  const deadline = Date.now() + ms;
  for (;;) {
    const running = pids.filter((pid) => !ended(pid));
    if (running.length === 0 || Date.now() > deadline) return running;
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Waits for `pids` to end; what still runs after `ms` is killed, so no run outlives its test,
 * and waited for in turn: a killed process holds its claim on the library and its files until
 * it is gone, and the next start on the same profile would wait on it or hand itself to it.
 */
async function reap(pids: number[], ms = 15_000): Promise<void> {
  const left = await ending(pids, ms);
  for (const pid of left)
    console.warn(`[e2e] process ${pid} did not end after its session; killing it`);
  signal(left, 'SIGKILL');
  const unkillable = await ending(left, 30_000);
  if (unkillable.length > 0) throw new Error(`processes ${unkillable.join(', ')} outlived SIGKILL`);
}

/**
 * Starts the program under a new WebDriver session and waits until the page has loaded and
 * left the entry page (only the start-up failure page stays there): the entry redirects at
 * once, and a redirect the router cannot follow in place reloads the document, which would cut
 * off a script a test started on the first one.
 */
export async function launch(profile: Profile, options: LaunchOptions = {}): Promise<Running> {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  // The driver's output and the program's own (it inherits the driver's), kept in a file that
  // outlives the profile: a launch cut off by its test's limit still shows how far it came.
  mkdirSync(LOGS, { recursive: true });
  const logPath = join(LOGS, `${basename(profile.root)}-launch-${++launches}.log`);
  const logFd = openSync(logPath, 'a');
  const began = Date.now();
  // The harness's own steps, timed, between the driver's and the program's lines.
  const note = (what: string) =>
    appendFileSync(logPath, `[e2e +${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);
  let driver: ChildProcess;
  try {
    driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      // The program's own log too: tests wait for what it says. A run started for tests may
      // download models from a stand-in hub on loopback.
      env: {
        ...process.env,
        KORVO_LOG: 'info',
        KORVO_TEST_LOOPBACK_HUB: '1',
        ...profile.env,
        ...options.env,
      },
      stdio: ['ignore', logFd, logFd],
    });
  } finally {
    closeSync(logFd);
  }
  try {
    await waitForDriver(base);
    note('the driver answers; starting the program');
    // A start the driver has not answered for a minute: what its processes are doing goes into
    // the log while the call waits on.
    const stuck = setTimeout(() => {
      if (driver.pid !== undefined)
        void recordStacks([...processFamily([driver.pid]), ...displayServer()], note);
    }, 60_000);
    const session = await untilProgramEnds(
      driver,
      newSession(base, options.binary ?? korvoBinary(), ['--automation', ...(options.args ?? [])]),
    ).finally(() => clearTimeout(stuck));
    note('the session has started');
    await session.waitFor(`
      const left = !['/', '/index.html'].includes(location.pathname) ||
        document.body.innerText.includes('Failed to start Korvo');
      return left && document.readyState === 'complete' && !!window.__korvoIpc;`);
    note('the page has loaded');
    return {
      session,
      profile,
      logPath,
      programPids: async () => (driver.pid === undefined ? [] : childrenOf(driver.pid)),
      async stop() {
        // The driver, the program and the web view's helpers (which keep the profile's web
        // storage open until they end).
        const family = driver.pid === undefined ? [] : processFamily([driver.pid]);
        try {
          await session.close();
        } finally {
          // The driver does not always end the program with the session: it is asked to end as
          // a desktop's logout asks, and its helpers follow it.
          signal(driver.pid === undefined ? [] : childrenOf(driver.pid), 'SIGTERM');
          driver.kill('SIGTERM');
          await reap(family);
        }
      },
    };
  } catch (e) {
    note(`the launch failed: ${String(e)}`);
    const family = driver.pid === undefined ? [] : processFamily([driver.pid]);
    signal(family, 'SIGKILL');
    await ending(family, 5_000);
    const display = process.env.KORVO_XVFB_LOG
      ? `\n--- the display server (${process.env.KORVO_XVFB_LOG})\n${readLog(process.env.KORVO_XVFB_LOG)}`
      : '';
    throw new Error(`launch failed: ${String(e)}\n--- ${logPath}\n${readLog(logPath)}${display}`, {
      cause: e,
    });
  }
}

let launches = 0;

/** The session's Xvfb, which every start connects to first (scripts/with-session names it). */
function displayServer(): number[] {
  const pid = Number(process.env.KORVO_XVFB_PID);
  return Number.isInteger(pid) && pid > 0 ? [pid] : [];
}

/** Each process's threads' stacks, by gdb where it is installed, through `note`. */
async function recordStacks(pids: number[], note: (what: string) => void): Promise<void> {
  for (const pid of pids) {
    let name = '';
    try {
      name = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    } catch {
      continue;
    }
    // Read before gdb stops it.
    let state = '';
    try {
      state = /^State:\s*(.*)$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? '';
    } catch {
      // ended meanwhile
    }
    const stacks = await new Promise<string>((done) =>
      execFile(
        'gdb',
        ['-batch', '-ex', 'thread apply all bt 30', '-p', String(pid)],
        { timeout: 60_000, maxBuffer: 16 * 1024 * 1024 },
        (error, stdout) => done(error && !stdout ? `(no stacks: ${String(error)})` : stdout),
      ),
    );
    note(`stacks of ${pid} ${name} (${state})\n${stacks}`);
  }
}

function ended(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

/**
 * `pending`, or a failure as soon as the program the driver started has ended: the driver keeps
 * waiting for a program that is gone and never answers the call that started it.
 */
async function untilProgramEnds<T>(driver: ChildProcess, pending: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onExit: (() => void) | undefined;
  const gone = new Promise<never>((_, reject) => {
    let started: number[] = [];
    onExit = () =>
      reject(new Error(`WebKitWebDriver ended (${driver.exitCode ?? driver.signalCode})`));
    driver.once('exit', onExit);
    const look = () => {
      if (driver.pid !== undefined && started.length === 0) started = childrenOf(driver.pid);
      if (started.length > 0 && started.every(ended)) {
        reject(
          new Error(`the program (pid ${started.join(', ')}) ended before its session started`),
        );
        return;
      }
      timer = setTimeout(look, 200);
    };
    look();
  });
  // The call is left to fail once the driver is stopped.
  pending.catch(() => undefined);
  try {
    return await Promise.race([pending, gone]);
  } finally {
    clearTimeout(timer);
    if (onExit) driver.off('exit', onExit);
  }
}

/** What the driver and the program have written so far in this launch. */
export function launchLog(app: Running): string {
  return readFileSync(app.logPath, 'utf8');
}

function readLog(path: string): string {
  try {
    return readFileSync(path, 'utf8') || '(empty)';
  } catch (e) {
    return `(unreadable: ${String(e)})`;
  }
}

/**
 * Starts the program as a user would, outside WebDriver, on the profile's folders; resolves with
 * its exit status (a start handed to the running window ends at once).
 */
export function startAgain(profile: Profile, args: string[]): Promise<number | null> {
  return new Promise((resolveExit, reject) => {
    const child = spawn(korvoBinary(), args, {
      env: { ...process.env, ...profile.env },
      stdio: 'ignore',
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the second start did not end'));
    }, 20_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolveExit(code);
    });
  });
}

/** Calls a command through the page's own IPC channel; resolves with the envelope. */
export function ipc(
  session: Session,
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<{ ok: boolean; value?: unknown; error?: string }> {
  return session.executeAsync(
    'const [cmd, args, done] = arguments; window.__korvoIpc(cmd, args).then(done, (e) => done({ ok: false, error: "rejected: " + e }));',
    cmd,
    args,
  );
}

/**
 * Polls `probe` until it gives a value (anything but undefined or false) and resolves with it;
 * fails naming `what` after `ms`.
 */
export async function until<T>(
  what: string,
  probe: () => Promise<T | undefined | false> | T | undefined | false,
  ms = 30_000,
): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
