import { afterEach, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import {
  ipc,
  launch,
  makeProfile,
  removeProfile,
  startAgain,
  until,
  type Profile,
  type Running,
} from './harness';
import { makePhotoFolder } from './equipment';

/** The program's windows on the display that are shown, by their title (GTK's leader is not). */
function korvoWindows(): number {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const ids = tree
    .split('\n')
    .filter((line) => /"Korvo": \(/.test(line))
    .map((line) => line.trim().split(' ')[0] ?? '');
  return ids.filter((id) =>
    execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }).includes('IsViewable'),
  ).length;
}

describe('one instance per library', () => {
  const profiles: Profile[] = [];
  const running: Running[] = [];

  afterEach(async () => {
    for (const app of running.splice(0)) await app.stop();
    for (const profile of profiles.splice(0)) await removeProfile(profile);
  });

  it('hands a second start to the running window, which opens the folder it names', async () => {
    const profile = await makeProfile();
    profiles.push(profile);
    const app = await launch(profile);
    running.push(app);
    await app.session.waitFor("return location.pathname === '/welcome'");
    expect(korvoWindows()).toBe(1);

    // Without a folder: the start ends at once and the window stays the only one.
    expect(await startAgain(profile, [])).toBe(0);
    expect(korvoWindows()).toBe(1);

    const folder = makePhotoFolder(join(profile.home, 'Pictures'), { video: false, count: 3 });
    expect(await startAgain(profile, [folder])).toBe(0);
    await app.session.waitFor(
      `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
    );
    const roots = await ipc(app.session, 'db_select', {
      sql: 'SELECT root_path FROM roots',
      params: [],
    });
    expect(roots).toEqual({ ok: true, value: [[folder]] });
    await until('the grid to show the photos', () =>
      app.session.execute<boolean>(
        'return document.querySelectorAll(\'img[src^="image:"]\').length >= 3',
      ),
    );
    expect(korvoWindows()).toBe(1);
  });

  it('opens the folder named on the first start once its page is there', async () => {
    const profile = await makeProfile();
    profiles.push(profile);
    const folder = makePhotoFolder(join(profile.home, 'Pictures'), { video: false, count: 2 });
    const app = await launch(profile, { args: [folder] });
    running.push(app);
    await app.session.waitFor(
      `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
    );
    await until('the grid to show the photos', () =>
      app.session.execute<boolean>(
        'return document.querySelectorAll(\'img[src^="image:"]\').length >= 2',
      ),
    );
    expect(korvoWindows()).toBe(1);
  });

  it('runs a window of its own for another data folder under the same session', async () => {
    const first = await makeProfile();
    const second = await makeProfile();
    profiles.push(first, second);
    running.push(await launch(first));
    const other = await launch(second);
    running.push(other);
    await other.session.waitFor("return location.pathname === '/welcome'");
    expect(korvoWindows()).toBe(2);
  });
});
