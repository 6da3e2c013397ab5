/**
 * Installing and updating like a desktop application: `make install` into a temporary prefix,
 * the installed program under WebKitWebDriver, and releases made by `make dist` served from a
 * loopback manifest. Keys are made here; the public key reaches the program as a build setting.
 */
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import { mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { deflateSync } from 'node:zlib';
import {
  ipc,
  launch,
  launchLog,
  makeProfile,
  removeProfile,
  type Profile,
  type Running,
} from './harness';
import { nextFrames, steadyPicture } from './equipment';

const run = promisify(execFile);
const top = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const shots = join(top, 'tmp', 'screenshots');
const notice = 'Korvo v1.8.0 is available. Click Install to update and restart.';

async function makeKey(dir: string): Promise<{ secret: string; pubkey: string }> {
  await mkdir(dir, { recursive: true });
  const pub = join(dir, 'key.pub');
  const secret = join(dir, 'key.sec');
  await run('minisign', ['-G', '-W', '-f', '-p', pub, '-s', secret]);
  return { secret, pubkey: Buffer.from(await readFile(pub)).toString('base64') };
}

/** The pids of the programs running from `program` (not a moved-away or deleted copy). */
async function runningFrom(program: string): Promise<number[]> {
  const pids: number[] = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if ((await readlink(`/proc/${entry}/exe`)) === program) pids.push(Number(entry));
    } catch {
      // gone, or not ours
    }
  }
  return pids;
}

async function waitUntil<T>(what: string, probe: () => Promise<T | undefined>, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** A PNG of an X window dump (ZPixmap, 32 bits per pixel), as `xwd -root` writes it. */
function xwdToPng(xwd: Buffer): Buffer {
  const field = (i: number) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, lsbFirst] = [field(0), field(4), field(5), field(7) === 0];
  const [bpp, stride, ncolors] = [field(11), field(12), field(19)];
  if (bpp !== 32 && bpp !== 24) throw new Error(`unexpected xwd pixel size ${bpp}`);
  const pixels = headerSize + ncolors * 12;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = pixels + y * stride + (x * bpp) / 8;
      const v = lsbFirst ? xwd.readUIntLE(at, bpp / 8) : xwd.readUIntBE(at, bpp / 8);
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = (v >> 16) & 255;
      raw[o + 1] = (v >> 8) & 255;
      raw[o + 2] = v & 255;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const chunk = (kind: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(kind, 'latin1'), data]);
    let c = 0xffffffff;
    for (const b of body) c = crcTable[(c ^ b) & 255]! ^ (c >>> 8);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE((c ^ 0xffffffff) >>> 0, 4 + body.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const toastText =
  'return [...document.querySelectorAll("[role=status], [role=alert], .alert")].map((t) => t.textContent.replace(/\\s+/g, " ").trim()).join("\\n");';

async function pressInstall(app: Running): Promise<void> {
  await app.session.waitFor(
    `return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Install');`,
  );
  await app.session.execute(
    "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Install').click();",
  );
}

/** The whole X screen, as the user sees it, in the light and the dark theme. */
async function screenshot(app: Running, name: string): Promise<void> {
  await mkdir(shots, { recursive: true });
  for (const theme of ['light', 'dark']) {
    await app.session.execute(
      'document.documentElement.setAttribute("data-theme", arguments[0]);',
      theme,
    );
    await nextFrames(app.session);
    const screen = steadyPicture(() =>
      execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 64 * 1024 * 1024 }),
    );
    await writeFile(join(shots, `${name}-${theme}.png`), xwdToPng(screen));
  }
}

describe('an installed Korvo', () => {
  let root: string;
  let prefix: string;
  let program: string;
  let server: Server;
  let port: number;
  let serving = 'good';
  let profile: Profile;
  let app: Running | undefined;
  const started: number[] = [];

  beforeAll(async () => {
    root = await mkdtemp(join(tmpdir(), 'korvo-update-'));
    prefix = join(root, 'prefix');
    program = join(prefix, 'lib', 'korvo', 'korvo');
    server = createServer((req, res) => {
      // latest.json answers with the manifest of the release being served; archives by name.
      const path = req.url === '/latest.json' ? `/${serving}/latest.json` : (req.url ?? '/');
      readFile(join(root, 'dist', path.replace(/\.\./g, '')))
        .then((body) => res.writeHead(200).end(body))
        .catch(() => res.writeHead(404).end());
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const address = server.address();
    port = typeof address === 'object' && address ? address.port : 0;

    const key = await makeKey(join(root, 'keys', 'release'));
    const otherKey = await makeKey(join(root, 'keys', 'other'));
    const settings = {
      ...process.env,
      KORVO_UPDATER_ENDPOINT: `http://127.0.0.1:${port}/latest.json`,
      KORVO_UPDATER_PUBKEY: key.pubkey,
    };
    const release = join(top, 'scripts', 'release');
    await run(release, ['install'], { env: { ...settings, PREFIX: prefix } });
    for (const [name, signer] of [
      ['good', key],
      ['other-key', otherKey],
    ] as const) {
      await run(release, ['dist'], {
        env: {
          ...settings,
          VERSION: '1.8.0',
          KORVO_SIGNING_KEY: signer.secret,
          KORVO_RELEASE_URL: `http://127.0.0.1:${port}/${name}`,
          KORVO_RELEASE_NOTES: 'Faster thumbnails',
          DIST_DIR: join(root, 'dist', name),
        },
      });
    }
    profile = await makeProfile();
  }, 600_000);

  afterEach(async () => {
    await app?.stop();
    app = undefined;
  });

  afterAll(async () => {
    for (const pid of [...started, ...(program ? await runningFrom(program) : [])]) {
      try {
        process.kill(pid, 'SIGTERM');
        await waitUntil('the program to end', async () =>
          (await runningFrom(program)).includes(pid) ? undefined : true,
        );
      } catch {
        // already gone
      }
    }
    server?.close();
    if (profile) await removeProfile(profile);
    if (root) await rm(root, { recursive: true, force: true });
  });

  it('is laid out where a desktop finds it, with a valid desktop entry', async () => {
    const entry = join(prefix, 'share', 'applications', 'com.dx5.korvo.desktop');
    const validated = await run('desktop-file-validate', [entry]);
    expect(validated.stdout + validated.stderr).toBe('');
    const text = await readFile(entry, 'utf8');
    expect(text).toContain(`Exec=${prefix}/bin/korvo\n`);
    expect(text).toContain('Icon=com.dx5.korvo\n');
    expect(text).toContain('StartupWMClass=com.dx5.korvo\n');
    expect(await readlink(join(prefix, 'bin', 'korvo'))).toBe('../lib/korvo/korvo');
    for (const size of ['32x32', '128x128', '256x256'])
      await readFile(join(prefix, 'share', 'icons', 'hicolor', size, 'apps', 'com.dx5.korvo.png'));
    expect(await readFile(join(prefix, 'lib', 'korvo', '.korvo-install'), 'utf8')).toBe('1.7.0\n');
    const manifest = JSON.parse(await readFile(join(root, 'dist', 'good', 'latest.json'), 'utf8'));
    expect(manifest).toMatchObject({
      version: '1.8.0',
      notes: 'Faster thumbnails',
      platforms: {
        'linux-x86_64': {
          url: `http://127.0.0.1:${port}/good/korvo-1.8.0-linux-x86_64.tar.gz`,
          signature: expect.any(String),
        },
      },
    });
    expect(manifest.pub_date).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  });

  it('has no web inspector, and the menu does not offer one', async () => {
    app = await launch(profile, { binary: join(prefix, 'bin', 'korvo') });
    expect(await ipc(app.session, 'open_devtools')).toEqual({ ok: true, value: null });
    await waitUntil('the refusal', async () =>
      launchLog(app!).includes('open_devtools: the web inspector is in developer builds only')
        ? true
        : undefined,
    );
    // An inspector opened would have made its storage there.
    for (const base of [profile.dataHome, join(profile.home, '.cache')])
      expect(await readdir(join(base, 'webkitgtk-4.1')).catch(() => [])).toEqual([]);
    // And the menu does not offer it.
    await app.session.navigate('korvo://localhost/home');
    await app.session.click('header button[aria-label="Menu"]');
    const entries = await app.session.waitFor<string[]>(
      "const m = document.querySelector('header [role=menu]'); return m && [...m.querySelectorAll('[role=menuitem]')].map((e) => e.textContent.trim());",
    );
    expect(entries).toContain('About...');
    expect(entries).not.toContain('Support Info...');
  });

  it('keeps the old version running when the release is signed with another key', async () => {
    serving = 'other-key';
    app = await launch(profile, { binary: join(prefix, 'bin', 'korvo') });
    // The window carries the application id and the bundle's 32 x 32 icon.
    const tree = (await run('xwininfo', ['-root', '-tree'])).stdout;
    // The toplevel (not GDK's 10 x 10 leader window); the desktop entry's StartupWMClass
    // names the instance part.
    const line = tree.split('\n').find((l) => l.includes('"Korvo": (') && !l.includes(' 10x10+'));
    expect(line).toContain('"Korvo": ("com.dx5.korvo" "Com.dx5.korvo")');
    const id = line!.trim().split(' ')[0]!;
    expect((await run('xprop', ['-id', id, '_NET_WM_ICON'])).stdout).toContain('Icon (32 x 32)');
    const pid = await waitUntil('the installed program', async () => {
      const pids = await runningFrom(program);
      return pids.length ? pids[0] : undefined;
    });
    await app.session.waitFor(
      `return document.body.textContent.includes(${JSON.stringify(notice)});`,
    );
    await screenshot(app, 'update-notice');
    await pressInstall(app);
    const shown = await app.session.waitFor<string>(
      `const t = (() => { ${toastText} })(); return t.includes('Update failed') && t;`,
    );
    expect(shown).toContain("Update failed: the update's signature does not verify");
    await screenshot(app, 'update-failed');
    expect(await readFile(join(prefix, 'lib', 'korvo', '.korvo-install'), 'utf8')).toBe('1.7.0\n');
    expect(await runningFrom(program)).toEqual([pid]);
    expect(await app.session.title()).toBe('Korvo');
    // Under a window manager with a task bar: the window and the bar's entry with its icon.
    const wm = spawn('icewm', [], { stdio: 'ignore' });
    wm.on('error', () => {});
    if (wm.pid) {
      // Once the window manager manages the window, its task bar has an entry for it (the
      // picture is for a person to look at: taken in any case).
      await waitUntil('the window manager to take the window', async () => {
        const list = await run('xprop', ['-root', '_NET_CLIENT_LIST']).catch(() => undefined);
        return list?.stdout.includes(id) ? true : undefined;
      }).catch((e: unknown) => console.warn(`[e2e] ${String(e)}`));
      await screenshot(app, 'window-icon');
      wm.kill('SIGTERM');
    }
  });

  it('installs a signed release and relaunches into it from the same folder', async () => {
    serving = 'good';
    app = await launch(profile, { binary: join(prefix, 'bin', 'korvo') });
    const oldPid = await waitUntil('the installed program', async () => {
      const pids = await runningFrom(program);
      return pids.length === 1 ? pids[0] : undefined;
    });
    const oldArgs = await readFile(`/proc/${oldPid}/cmdline`, 'utf8');
    await app.session.waitFor(
      `return document.body.textContent.includes(${JSON.stringify(notice)});`,
    );
    await pressInstall(app);
    // The new program starts from the same path; the old one ends after it has started.
    const newPid = await waitUntil(
      'the relaunched program',
      async () => {
        const pids = (await runningFrom(program)).filter((p) => p !== oldPid);
        return pids.length === 1 ? pids[0] : undefined;
      },
      60_000,
    );
    started.push(newPid);
    await waitUntil('the old program to end', async () =>
      (await runningFrom(program)).includes(oldPid) ? undefined : true,
    );
    // The new program has claimed the library and opened it (it writes to the old one's log):
    // it runs on its own, not handed to the old one on its way out.
    const running = app;
    await waitUntil('the new program to open the library', async () =>
      launchLog(running).split('setup complete').length > 2 ? true : undefined,
    );
    expect(await runningFrom(program)).toEqual([newPid]);
    expect(await readFile(join(prefix, 'lib', 'korvo', '.korvo-install'), 'utf8')).toBe('1.8.0\n');
    expect(await readFile(`/proc/${newPid}/cmdline`, 'utf8')).toBe(oldArgs);
    const environ = (await readFile(`/proc/${newPid}/environ`, 'utf8')).split('\0');
    expect(environ).toContain(`HOME=${profile.home}`);
    expect(environ).toContain(`XDG_DATA_HOME=${profile.dataHome}`);
    // The new program is the 1.8.0 build: its stamp holds the version.
    expect((await readFile(program)).includes('1.8.0\0')).toBe(true);
    const leftovers = (await readdir(join(prefix, 'lib'))).filter((n) => n !== 'korvo');
    expect(leftovers).toEqual([]);
  });
});
