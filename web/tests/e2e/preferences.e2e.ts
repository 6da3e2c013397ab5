import { afterAll, describe, expect, it } from 'vitest';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ipc, launch, makeProfile, removeProfile, type Profile } from './harness';

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function waitForFile(path: string, test: (text: string) => boolean): Promise<string> {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const text = existsSync(path) ? readFileSync(path, 'utf8') : '';
    if (test(text)) return text;
    if (Date.now() > deadline) throw new Error(`${path} never matched; last: ${text}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('preferences', () => {
  let profile: Profile;

  afterAll(async () => {
    if (profile) await removeProfile(profile);
  });

  it('survive a restart, with members the program does not know', async () => {
    profile = await makeProfile();
    const file = join(profile.dataDir, 'preferences.json');
    mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
    writeFileSync(file, JSON.stringify({ welcomed: true, fromANewerVersion: 42 }));

    const first = await launch(profile);
    await first.session.waitFor(
      "return document.documentElement.getAttribute('data-theme') !== null || location.pathname !== '/index.html'",
    );
    const set = await ipc(first.session, 'plugin:store|set', {
      path: 'preferences.json',
      key: 'theme',
      value: 'dark',
    });
    expect(set.ok).toBe(true);
    const saved = JSON.parse(await waitForFile(file, (t) => t.includes('"dark"')));
    expect(saved).toMatchObject({ theme: 'dark', welcomed: true, fromANewerVersion: 42 });
    await first.stop();

    const second = await launch(profile);
    const theme = await second.session.waitFor<string>(
      "return document.documentElement.getAttribute('data-theme')",
    );
    expect(theme).toBe('dark');
    await second.stop();
  });

  it.each(['SIGTERM', 'SIGINT'] as const)(
    'are written when the program is stopped by %s',
    async (signal) => {
      // A store that never saves on its own: only the program's way out can write it.
      const name = `pending-${signal}.json`;
      const app = await launch(profile);
      try {
        for (const [cmd, args] of [
          ['plugin:store|load', { path: name, autoSave: false }],
          ['plugin:store|set', { path: name, key: 'theme', value: 'light' }],
        ] as const)
          expect(await ipc(app.session, cmd, args)).toMatchObject({ ok: true });
        const pids = await app.programPids();
        expect(pids.length).toBeGreaterThan(0);
        for (const pid of pids) process.kill(pid, signal);
        const deadline = Date.now() + 15_000;
        while (pids.some(alive) && Date.now() < deadline)
          await new Promise((r) => setTimeout(r, 100));
        expect(pids.some(alive)).toBe(false);
        const file = join(profile.dataDir, name);
        expect(existsSync(file)).toBe(true);
        expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({ theme: 'light' });
      } finally {
        await app.stop().catch(() => undefined);
      }
    },
  );
});
