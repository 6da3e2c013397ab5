import { afterAll, describe, expect, it } from 'vitest';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ipc, launch, makeProfile, removeProfile, type Profile } from './harness';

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
});
