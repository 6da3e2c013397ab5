import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  alive,
  ipc,
  launch,
  launchLog,
  makeProfile,
  processFamily,
  removeProfile,
  until,
  type Profile,
  type Running,
} from './harness';
import { toastClass } from '../../src/lib/toast/look';
import { keepScreenshot, rightClickAt, TEST_IMAGES } from './equipment';

describe('the program window', () => {
  let profile: Profile;
  let app: Running;

  beforeAll(async () => {
    profile = await makeProfile();
    // The locale of a bare session (and of CI): C with UTF-8, which names no language.
    // Debug lines: the window's refusal of a browser menu is one.
    app = await launch(profile, {
      env: { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', LANGUAGE: '', KORVO_LOG: 'debug' },
    });
    // Start-up has finished once the entry page has handed over to the first page.
    await app.session.waitFor("return location.pathname !== '/index.html' && document.title");
  });

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  it('opens the packaged entry page at its configured size', async () => {
    // The entry page's router moves on to the first page (welcome on a fresh profile).
    expect(await app.session.url()).toMatch(/^korvo:\/\/localhost\//);
    expect(await app.session.title()).toBe('Korvo');
    const rect = await app.session.windowRect();
    expect([rect.width, rect.height]).toEqual([1200, 800]);
  });

  it('has opened the library database in a private data directory', () => {
    expect(existsSync(join(profile.dataDir, 'korvo.db'))).toBe(true);
    expect(statSync(profile.dataDir).mode & 0o777).toBe(0o700);
  });

  it('gives the web view current time-zone rules', async () => {
    const offsets = await app.session.execute<string[]>(`
      return [['Asia/Almaty', '2025-06-15T12:00:00Z'], ['Africa/Cairo', '2025-07-15T12:00:00Z'],
        ['Pacific/Fiji', '2025-01-05T12:00:00Z'], ['Europe/Paris', '2025-07-15T12:00:00Z']]
        .map(([timeZone, at]) => new Intl.DateTimeFormat('en-US', { timeZone, timeZoneName: 'longOffset' })
          .formatToParts(new Date(at)).find((p) => p.type === 'timeZoneName').value);`);
    expect(offsets).toEqual(['GMT+05:00', 'GMT+03:00', 'GMT+12:00', 'GMT+02:00']);
  });

  it('formats numbers as English in the C locale, with digit grouping', async () => {
    const shown = await app.session.execute<string[]>(
      'return [navigator.language, (10000).toLocaleString(), new Intl.NumberFormat().resolvedOptions().locale]',
    );
    expect(shown).toEqual(['en-US', '10,000', 'en-US']);
  });

  it('shows toasts of every level readably in both themes', async () => {
    const levels = ['status', 'success', 'error', 'warning', 'info'] as const;
    for (const theme of ['light', 'dark'] as const) {
      const ratios = await app.session.execute<Record<string, number>>(
        `const [theme, looks] = arguments;
        document.documentElement.setAttribute('data-theme', theme);
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 1;
        const g = canvas.getContext('2d', { willReadFrequently: true });
        // Paints the colours over one another and reads the pixel as sRGB.
        const paint = (...colours) => {
          for (const c of colours) { g.fillStyle = c; g.fillRect(0, 0, 1, 1); }
          return [...g.getImageData(0, 0, 1, 1).data].slice(0, 3);
        };
        const luminance = (rgb) => rgb.map((v) => v / 255)
          .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
        const out = {};
        for (const [level, cls] of looks) {
          const box = document.createElement('div');
          box.className = cls;
          box.style.cssText = 'position: fixed; left: 24px; width: 420px; z-index: 9999; top: ' +
            (24 + 64 * Object.keys(out).length) + 'px';
          box.innerHTML = '<span>Could not rename the file</span>';
          document.body.append(box);
          const page = getComputedStyle(document.body).backgroundColor;
          const back = getComputedStyle(box).backgroundColor;
          const text = getComputedStyle(box.firstChild).color;
          const [a, b] = [luminance(paint(page, back)), luminance(paint(page, back, text))];
          out[level] = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          box.dataset.sample = '';
        }
        return out;`,
        theme,
        levels.map((level) => [level, toastClass(level)]),
      );
      await keepScreenshot(app.session, 'toasts', theme, 'levels');
      await app.session.execute(
        "document.querySelectorAll('[data-sample]').forEach((e) => e.remove())",
      );
      for (const level of levels) expect(ratios[level], `${theme} ${level}`).toBeGreaterThan(4.5);
    }
  });

  it('runs its window on the system allocator, and its web processes on their own', async () => {
    const environments = new Map<string, string[]>();
    for (const pid of processFamily(await app.programPids())) {
      const comm = (await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '')).trim();
      const environ = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
      const switches = environ.split('\0').filter((v) => /^(Malloc|KORVO_SYSTEM_HEAP)=/.test(v));
      environments.set(comm, switches);
    }
    // The program was started again with the switch; what it starts no longer has it.
    expect(environments.get('korvo')).toEqual(['Malloc=1', 'KORVO_SYSTEM_HEAP=1']);
    expect(environments.get('WebKitWebProces')).toEqual([]);
    expect(environments.get('WebKitNetworkPr')).toEqual([]);
  });

  it('refuses an unknown command with the exact text', async () => {
    expect(await ipc(app.session, 'db_select ', {})).toEqual({
      ok: false,
      error: 'Command db_select  not found',
    });
  });

  it('answers a command through the bridge and refuses bad arguments', async () => {
    const missing = await ipc(app.session, 'exif_extract', {});
    expect(missing).toEqual({
      ok: false,
      error:
        'invalid args `path` for command `exif_extract`: command exif_extract missing required key path',
    });
    const answer = await ipc(app.session, 'db_select', { sql: 'SELECT 1 + 1', params: [] });
    if (answer.ok) expect(answer.value).toEqual([[2]]);
    else expect(answer.error).toBe('db_select is not available in this build');
  });

  it('refuses navigation of the main window to another origin', async () => {
    const before = await app.session.url();
    await app.session.execute("window.location.href = 'https://example.invalid/';");
    // The window decides before it would load anything, and says so.
    await until('the refusal', () =>
      launchLog(app).includes('navigation refused: https://example.invalid/'),
    );
    expect(await app.session.url()).toBe(before);
  });

  it('opens no browser menu on a right click, and the page stays as it was', async () => {
    const s = app.session;
    await s.execute(`
      window.__rightClicks = 0;
      window.__samePage = true;
      addEventListener('contextmenu', () => window.__rightClicks++);`);
    const before = popupWindows();
    const rect = await s.windowRect();
    // Into the page, and onto its header.
    for (const [x, y] of [
      [rect.x + rect.width / 2, rect.y + rect.height / 2],
      [rect.x + rect.width / 2, rect.y + 60],
    ] as const) {
      const clicks = await s.execute<number>('return window.__rightClicks');
      rightClickAt(x, y);
      await s.waitFor(`return window.__rightClicks === ${clicks + 1}`);
      // The window decides on the menu as the web view asks for it, and says so; a menu shown
      // instead would be a window over the others.
      await until(
        'the menu refused or shown',
        () =>
          launchLog(app).split('context menu refused').length - 1 === clicks + 1 ||
          popupWindows().length > before.length,
      );
      expect(popupWindows()).toEqual(before);
    }
    await keepScreenshot(s, 'shell', 'light', 'right-click');
    expect(await s.execute('return window.__samePage === true')).toBe(true);
  });

  it('keeps IPC from pages that do not hold the channel token', async () => {
    // The handler answers with the reply's JSON text, which the bridge parses.
    const reply = await app.session.executeAsync<string>(
      'const done = arguments[0]; window.webkit.messageHandlers.ipc.postMessage({ cmd: "db_select", args: {} }).then(done, (e) => done(JSON.stringify({ ok: false, error: String(e) })));',
    );
    expect(JSON.parse(reply)).toEqual({
      ok: false,
      error: "IPC call refused: not from the app's main frame",
    });
  });
});

/** The windows the display shows over the others (a pop-up menu is one), by id. */
function popupWindows(): string[] {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1] as string);
  return ids.filter((id) => {
    const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    return info.includes('Map State: IsViewable') && info.includes('Override Redirect State: yes');
  });
}

/** Every path below `root` whose last part is one of `names`. */
function findNamed(root: string, names: string[]): string[] {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (names.includes(entry.name)) found.push(path);
      if (entry.isDirectory() && !entry.isSymbolicLink()) walk(path);
    }
  };
  if (existsSync(root)) walk(root);
  return found;
}

/** The most memory the program has held so far, in KiB (its largest process). */
async function peakKib(app: Running): Promise<number> {
  let most = 0;
  for (const pid of await app.programPids()) {
    const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
    const kib = Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
    most = Math.max(most, kib);
  }
  return most;
}

describe('full-size pictures', () => {
  it('are read only from regular files, so a device or a FIFO neither fills memory nor hangs', async () => {
    const profile = await makeProfile();
    // In the data folder, which the image scheme may read from (a folder outside it and the
    // granted ones is refused before anything else is looked at).
    const files = join(profile.dataDir, 'files');
    mkdirSync(files, { recursive: true });
    execFileSync('mkfifo', [join(files, 'pipe.jpg')]);
    symlinkSync('/dev/zero', join(files, 'zero.jpg'));
    // A 1 x 1 PNG.
    writeFileSync(
      join(files, 'dot.png'),
      Buffer.from(
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
        'base64',
      ),
    );
    const app = await launch(profile);
    try {
      const before = await peakKib(app);
      const url = (name: string) =>
        `image://localhost/${encodeURIComponent(join(files, name))}?mtime=1&full=1`;
      const sources = [
        ...[1, 2, 3, 4].map(() => url('zero.jpg')),
        ...[1, 2, 3, 4].map(() => url('pipe.jpg')),
        'image://localhost//dev/zero?mtime=2&full=1',
        url('dot.png'),
      ];
      const outcomes = await app.session.executeAsync<string[]>(
        `const [sources, done] = arguments;
         Promise.all(sources.map((src, i) => new Promise((settle) => {
           const img = new Image();
           img.onload = () => settle('loaded');
           img.onerror = () => settle('refused');
           img.src = src + '&n=' + i;
         }))).then(done);`,
        sources,
      );
      expect(outcomes).toEqual([...Array(9).fill('refused'), 'loaded']);
      // Each refusal came before any read: the program grew by far less than one such read.
      expect((await peakKib(app)) - before).toBeLessThan(256 * 1024);
    } finally {
      await app.stop().catch(() => undefined);
      await removeProfile(profile);
    }
  });
});

const PILLOW = join(TEST_IMAGES, 'pillow');

describe.skipIf(!existsSync(PILLOW))('full-size TIFF pictures', () => {
  it('are drawn by the web view, upright, though it reads no TIFF itself', async () => {
    const profile = await makeProfile();
    const files = join(profile.dataDir, 'files');
    mkdirSync(files, { recursive: true });
    // An RGB one, and a bilevel one stored turned (Orientation 6) whose upright size is 590 x 88.
    for (const name of ['hopper.tif', 'g4_orientation_6.tif'])
      copyFileSync(join(PILLOW, name), join(files, name));
    const app = await launch(profile);
    try {
      const sizes = await app.session.executeAsync<string[]>(
        `const [sources, done] = arguments;
         Promise.all(sources.map((src) => new Promise((settle) => {
           const img = new Image();
           img.onload = () => settle(img.naturalWidth + ' x ' + img.naturalHeight);
           img.onerror = () => settle('refused');
           img.src = src;
         }))).then(done);`,
        ['hopper.tif', 'g4_orientation_6.tif'].map(
          (name) => `image://localhost/${encodeURIComponent(join(files, name))}?mtime=1&full=1`,
        ),
      );
      expect(sizes).toEqual(['128 x 128', '590 x 88']);
    } finally {
      await app.stop().catch(() => undefined);
      await removeProfile(profile);
    }
  });
});

describe("the web view's own data", () => {
  it('stays in the data directory or goes with it, so a reset leaves none of it behind', async () => {
    const profile = await makeProfile();
    // WebKit keeps the inspector's storage where it always does, whatever the page's own is, in
    // folders that other programs on the same WebKit share.
    const shared = join(profile.dataHome, 'webkitgtk-4.1');
    const ours = join(shared, 'WebInspector');
    // Another program's inspector already keeps its storage on the cache side: it stays.
    const theirs = join(profile.home, '.cache', 'webkitgtk-4.1', 'WebInspector');
    const inspector = [ours, theirs];
    mkdirSync(theirs, { recursive: true });
    writeFileSync(join(theirs, 'kept'), 'not ours');
    const others = join(shared, 'another-program');
    mkdirSync(others, { recursive: true });
    writeFileSync(join(others, 'kept'), 'not ours');
    const app = await launch(profile);
    const caches = ['WebKitCache', 'CacheStorage'];
    try {
      // WebKit sets up its caches as the first page loads.
      const made = await until('the web view caches', () => {
        const found = findNamed(profile.dataDir, caches);
        return found.length === caches.length ? found : undefined;
      });
      expect(made.sort()).toEqual(caches.map((c) => join(profile.dataDir, c)).sort());
      expect(existsSync(join(profile.home, '.cache', 'com.dx5.korvo'))).toBe(false);

      // The inspector writes its settings and storage as it opens.
      expect(await ipc(app.session, 'open_devtools')).toEqual({ ok: true, value: null });
      await until('the inspector storage', () =>
        inspector.every((dir) => findNamed(dir, ['salt']).length > 0),
      );

      // The reset ends the program without an answer, and the web view's helpers before it, so
      // none of them writes into the data directory once it is gone.
      const family = processFamily(await app.programPids());
      void ipc(app.session, 'reset_app_data').catch(() => undefined);
      await until('the program and its helpers to end', () => !family.some(alive));
      // It ended by its own exit, the inspector open, not by a fault in the web engine.
      expect(launchLog(app)).toContain('App data deleted, exiting');
      expect(findNamed(profile.root, ['WebInspector'])).toEqual([theirs]);
      expect(findNamed(profile.dataHome, caches)).toEqual([]);
      expect(existsSync(profile.dataDir)).toBe(false);
      // A shared folder goes once it is empty, and only then; what Korvo did not make stays.
      expect(readdirSync(shared)).toEqual(['another-program']);
      expect(readdirSync(others)).toEqual(['kept']);
      expect(readdirSync(theirs)).toContain('kept');
    } finally {
      await app.stop().catch(() => undefined);
      await removeProfile(profile);
    }
  });
});
