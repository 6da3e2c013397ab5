// The window as a desktop program: it comes back across a restart as it was left (its size, or
// maximised), and the folder chooser opens in the user's pictures folder.
import { afterEach, describe, expect, it } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, until, type Profile, type Running } from './harness';
import { keepScreenshot, press, scriptDialogs, seedPreferences } from './equipment';

const TEST = 'desktop';

interface Kept {
  width: number;
  height: number;
  maximized: boolean;
}

describe('the window as a desktop program', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;
  let wm: ChildProcess | undefined;

  afterEach(async () => {
    await app?.stop();
    app = undefined;
    wm?.kill('SIGTERM');
    wm = undefined;
    if (profile) await removeProfile(profile);
    profile = undefined;
  });

  /** What the data folder keeps of the window, once it says `want`. */
  function kept(p: Profile, want: (k: Kept) => boolean): Promise<Kept> {
    const file = join(p.dataDir, 'window-state.json');
    return until(`the window state in ${file}`, () => {
      if (!existsSync(file)) return undefined;
      const state = JSON.parse(readFileSync(file, 'utf8')) as Kept;
      return want(state) ? state : undefined;
    });
  }

  async function started(p: Profile): Promise<Running> {
    const running = await launch(p);
    await running.session.waitFor("return location.pathname === '/home'");
    return running;
  }

  it('comes back at the size it was left, and maximised when it was', async () => {
    profile = await makeProfile();
    seedPreferences(profile, { welcomed: true, theme: 'light' });
    app = await started(profile);
    expect(await app.session.windowRect()).toMatchObject({ width: 1200, height: 800 });
    await app.session.setWindowRect({ width: 1000, height: 700 });
    await kept(profile, (k) => k.width === 1000 && k.height === 700 && !k.maximized);
    await app.stop();

    app = await started(profile);
    expect(await app.session.windowRect()).toMatchObject({ width: 1000, height: 700 });
    await keepScreenshot(app.session, TEST, 'light', 'size-kept');

    // Maximising needs a window manager; the size to come back to stays the window's own.
    wm = spawn('icewm', [], { stdio: 'ignore', env: { ...process.env, ...profile.env } });
    wm.on('error', () => {});
    await until('the window manager', async () => {
      await app!.session.request('POST', '/window/maximize', {});
      const rect = await app!.session.windowRect();
      return rect.width > 1000 ? true : undefined;
    });
    expect(await kept(profile, (k) => k.maximized)).toEqual({
      width: 1000,
      height: 700,
      maximized: true,
    });
    const screen = await app.session.windowRect();
    await app.stop();

    app = await started(profile);
    await until('the window maximised again', async () => {
      const rect = await app!.session.windowRect();
      return rect.width === screen.width && rect.height === screen.height ? true : undefined;
    });
    await keepScreenshot(app.session, TEST, 'light', 'maximised-kept');
  });

  it('opens the folder chooser in the pictures folder', async () => {
    profile = await makeProfile();
    seedPreferences(profile, { welcomed: true, theme: 'light' });
    // The desktop names the pictures folder (the user-dirs file of the freedesktop desktops).
    const pictures = join(profile.home, 'Bilder');
    mkdirSync(pictures);
    mkdirSync(join(profile.home, '.config'), { recursive: true });
    writeFileSync(
      join(profile.home, '.config', 'user-dirs.dirs'),
      'XDG_PICTURES_DIR="$HOME/Bilder"\n',
    );
    const dialogs = scriptDialogs(profile);
    dialogs.answer(null);
    app = await started(profile);
    await press(app.session, 'Add Folder');
    const [open] = await until('the folder chooser', () => {
      const shown = dialogs.recorded().filter((d) => d.dialog === 'open');
      return shown.length > 0 ? shown : undefined;
    });
    expect(open).toMatchObject({ dialog: 'open', folder: pictures });
  });
});
