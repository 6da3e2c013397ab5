// A name typed in the grid renames the photo it was typed for and no other file, in the real
// program: the grid hands its cells to other photos when the watcher lists a new photo in front
// of the one being renamed, and when the one being renamed is scrolled out of view.
import { afterAll, describe, expect, it } from 'vitest';
import { copyFileSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import {
  ipc,
  launch,
  makeProfile,
  removeProfile,
  until,
  type Profile,
  type Running,
} from './harness';
import {
  keepScreenshot,
  makePhotoFolder,
  recordOpener,
  scriptDialogs,
  seedPreferences,
} from './equipment';
import type { Session } from './webdriver';

const TEST = 'name-edit';
const EDITOR = 'input[aria-label="File name"]';
const AREA = "document.querySelector('[data-layout=grid] .overflow-y-auto')";

describe('renaming in the grid', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  const cell = (path: string) => `[data-path=${JSON.stringify(path)}]`;
  const shown = (path: string) => `return !!document.querySelector(${JSON.stringify(cell(path))})`;

  /** Clicks the photo's name, which makes it current and opens its editor, and types `stem`. */
  async function startRename(s: Session, path: string, name: string, stem: string) {
    await s.click(`${cell(path)} span[title=${JSON.stringify(name)}]`);
    await s.waitFor(`return document.activeElement?.matches(${JSON.stringify(EDITOR)})`);
    // The stem is selected: typing replaces it and keeps the extension.
    await s.type(EDITOR, stem);
    await s.waitFor(
      `return document.querySelector(${JSON.stringify(EDITOR)})?.value === ${JSON.stringify(`${stem}.jpg`)}`,
    );
  }

  it('renames only the photo whose name was typed, through a watcher event and a scroll', async () => {
    profile = await makeProfile();
    const folder = makePhotoFolder(join(profile.home, 'Pictures', 'Roll'), {
      count: 160,
      subfolder: '',
      video: false,
      size: '64x48',
    });
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    recordOpener(profile);
    scriptDialogs(profile).answer(folder);
    app = await launch(profile);
    const s = app.session;
    await s.waitFor("return location.pathname === '/home'");
    await s.navigate('korvo://localhost/browse');
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor(shown(join(folder, 'IMG_0010.jpg')), 60_000);
    const onDisk = () => readdirSync(folder).sort();
    const before = onDisk();
    expect(before).toHaveLength(160);

    // A photo the watcher lists in front of the one being renamed moves it to the next cell.
    const target = join(folder, 'IMG_0010.jpg');
    await startRename(s, target, 'IMG_0010.jpg', 'typed-for-0010');
    copyFileSync(join(folder, 'IMG_0001.jpg'), join(folder, 'A-new.jpg'));
    await s.waitFor(shown(join(folder, 'A-new.jpg')), 20_000);
    // Nothing was renamed, and the editor with its text came along with its photo.
    expect(onDisk()).toEqual(['A-new.jpg', ...before]);
    expect(
      await s.execute(
        `const e = document.querySelector(${JSON.stringify(EDITOR)});
         return [e?.closest('[data-path]')?.dataset.path, e?.value, document.activeElement === e];`,
      ),
    ).toEqual([target, 'typed-for-0010.jpg', true]);
    await keepScreenshot(s, TEST, 'light', 'editor-after-refresh');
    await s.keys('Enter');
    await until('the rename', () => onDisk().includes('typed-for-0010.jpg'));
    const renamed = [
      'A-new.jpg',
      ...before.filter((n) => n !== 'IMG_0010.jpg'),
      'typed-for-0010.jpg',
    ];
    renamed.sort();
    expect(onDisk()).toEqual(renamed);

    // A photo being renamed that is scrolled out of view is not renamed, nor is the one that
    // comes into its cell, even when the focus then goes elsewhere.
    await startRename(s, join(folder, 'IMG_0002.jpg'), 'IMG_0002.jpg', 'typed-for-0002');
    await s.execute(`${AREA}.scrollTop = ${AREA}.scrollHeight`);
    await s.waitFor(`return !${shown(join(folder, 'IMG_0002.jpg')).slice(7)}`);
    await s.waitFor(`return !document.querySelector(${JSON.stringify(EDITOR)})`);
    await s.execute('document.activeElement?.blur()');
    await s.execute(`${AREA}.scrollTop = 0`);
    await s.waitFor(shown(join(folder, 'IMG_0002.jpg')));
    // A file added now reaches the page through the watcher after any change made before it: a
    // stray rename has reached the disk, and the page, once the page lists it.
    const marker = join(folder, 'zz-after-the-scroll.jpg');
    copyFileSync(join(folder, 'IMG_0001.jpg'), marker);
    await until('the page to list the file added after the scroll', () =>
      ipc(s, 'db_select', { sql: 'SELECT 1 FROM photos WHERE path = ?', params: [marker] }).then(
        (r) => r.ok && (r.value as unknown[]).length === 1,
      ),
    );
    expect(onDisk().filter((n) => n !== basename(marker))).toEqual(renamed);
    expect(await s.execute(`return document.querySelector(${JSON.stringify(EDITOR)})`)).toBeNull();
    await keepScreenshot(s, TEST, 'light', 'after-scroll');
  });
});
