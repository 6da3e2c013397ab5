// Magic Rename in the real program: a connected folder with two cameras (one recorded its zone,
// one did not) and a file already holding one of the suggested names. The page is opened from
// the layout buttons, the blocked camera is fixed by its clock controls, the confirmed batch
// renames the files on disk without losing one, and Close goes back; in both themes.
import { afterAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, type Profile, type Running } from './harness';
import {
  checkTheme,
  keepScreenshot,
  photoTool,
  scriptDialogs,
  seedPreferences,
  type Theme,
} from './equipment';
import { connectFolder, count, expectPage, openRename, pickOption, probes } from './rename-page';

const TEST = 'rename';
const DAY = '2024-01-15';
// Not a photo: it only holds the name the third Canon photo is to get.
const SQUATTER = `${DAY} 10.02.jpg`;
const PHOTOS = 6;

/** Four Canon photos with their zone (+01:00) and two Nikon photos without one, from 10:00. */
function makeFolder(folder: string): void {
  execFileSync(photoTool(), [folder, '--count', '4', '--gps', 'none']);
  execFileSync(photoTool(), [
    folder,
    ...['--count', '2', '--prefix', 'DSC_', '--gps', 'none'],
    ...['--make', 'NIKON', '--model', 'NIKON Z 6', '--offset', 'none'],
  ]);
  writeFileSync(join(folder, SQUATTER), 'already here');
}

/** Picks an hour or a date in a photo's clock controls. */
async function pick(app: Running, photo: string, list: 'Hour' | 'Date', value: string) {
  const select = `[data-testid=photo-row][data-path$="/${photo}"] select[aria-label=${list}]`;
  await pickOption(app, select, value);
}

describe('renaming a folder of photos by their dates', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;
  let folder = '';

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  it('suggests names per camera, fixes the blocked camera, renames on disk and goes back', async () => {
    profile = await makeProfile();
    folder = join(profile.home, 'Pictures', 'Holiday');
    makeFolder(folder);
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    const dialogs = scriptDialogs(profile);
    dialogs.answer(folder);
    app = await launch(profile);
    const s = app.session;
    // Connected by Add Folder with the scripted picker answer; the metadata comes in by sync.
    await connectFolder(app, folder, PHOTOS);

    await openRename(app, folder, PHOTOS + 1);
    await checkTheme(s, 'light');
    // The camera without a zone is blocked and comes first; the other matches the target zone.
    await expectPage(app, probes.cards, [
      ['NIKON Z 6', 'error', '2 photos · No timezone recorded — adjust the time on a photo to fix'],
      ['Canon EOS R5', 'success', '4 photos · UTC+1 — matches target timezone'],
    ]);
    await expectPage(app, probes.names, {
      'DSC_0001.jpg': '(unchanged)',
      'DSC_0002.jpg': '(unchanged)',
      'IMG_0001.jpg': `${DAY} 10.00.jpg`,
      'IMG_0002.jpg': `${DAY} 10.01.jpg`,
      'IMG_0003.jpg': `${DAY} 10.02 (2).jpg`,
      'IMG_0004.jpg': `${DAY} 10.03.jpg`,
    });
    await expectPage(app, probes.footer, [
      '2 photos blocked — fix camera timezone first',
      ['Rename 4 Files', 'Close'],
    ]);
    // Two accents of their own, not the text colour a border falls back to.
    const accents = await s.execute<{
      text: string;
      cards: Record<string, string>;
      rows: Record<string, string[]>;
    }>(`return (${probes.accents})()`);
    const nikon = accents.cards['NIKON Z 6'] as string;
    const canon = accents.cards['Canon EOS R5'] as string;
    expect(new Set([nikon, canon, accents.text]).size).toBe(3);
    expect(accents.rows).toEqual({ 'NIKON Z 6': [nikon], 'Canon EOS R5': [canon] });
    await keepScreenshot(s, TEST, 'light', 'blocked');

    // A card's click makes its first photo current; the detail panel opens with it.
    await s.click('[data-testid=camera-card][data-status=error]');
    await s.waitFor(
      "return document.querySelector('[data-testid=detail-panel]')?.textContent.includes('DSC_0001.jpg')",
    );

    // The Nikon's own hour on its own day confirms its clock: its names now take the same
    // minutes as the Canon's, and the two cameras' photos are told apart by suffixes.
    await pick(app, 'DSC_0001.jpg', 'Hour', '10');
    await expectPage(app, probes.cards, [
      ['NIKON Z 6', 'success', '2 photos · Timezone corrected by user'],
      ['Canon EOS R5', 'success', '4 photos · UTC+1 — matches target timezone'],
    ]);
    await expectPage(app, probes.names, {
      'DSC_0001.jpg': `${DAY} 10.00.jpg`,
      'IMG_0001.jpg': `${DAY} 10.00 (2).jpg`,
      'DSC_0002.jpg': `${DAY} 10.01.jpg`,
      'IMG_0002.jpg': `${DAY} 10.01 (2).jpg`,
      // The folder lists a file holding the plain name: the row shows the name it will get.
      'IMG_0003.jpg': `${DAY} 10.02 (2).jpg`,
      'IMG_0004.jpg': `${DAY} 10.03.jpg`,
    });
    await expectPage(app, probes.footer, ['', ['Rename 6 Files', 'Close']]);
    await keepScreenshot(s, TEST, 'light', 'ready');

    // Confirmed in the warning box; the name held by the other file takes the next suffix.
    dialogs.answer(true);
    await s.click('[data-testid=rename-footer] button.btn-primary');
    await expect.poll(() => dialogs.recorded().length, { timeout: 20_000 }).toBe(2);
    expect(dialogs.recorded()[1]).toEqual({
      dialog: 'confirm',
      title: 'Rename Files',
      message: 'This will rename 6 files on disk. This action cannot be undone.',
      kind: 'warning',
    });
    const renamed = [
      `${DAY} 10.00 (2).jpg`,
      `${DAY} 10.00.jpg`,
      `${DAY} 10.01 (2).jpg`,
      `${DAY} 10.01.jpg`,
      `${DAY} 10.02 (2).jpg`,
      SQUATTER,
      `${DAY} 10.03.jpg`,
    ];
    await expect
      .poll(() => readdirSync(folder).sort(), { timeout: 30_000, interval: 200 })
      .toEqual([...renamed].sort());
    expect(readFileSync(join(folder, SQUATTER), 'utf8')).toBe('already here');
    await expectPage(app, probes.renamed, PHOTOS);
    await expectPage(app, probes.names, {
      [`${DAY} 10.00.jpg`]: `${DAY} 10.00.jpg`,
      [`${DAY} 10.00 (2).jpg`]: `${DAY} 10.00 (2).jpg`,
      [`${DAY} 10.01.jpg`]: `${DAY} 10.01.jpg`,
      [`${DAY} 10.01 (2).jpg`]: `${DAY} 10.01 (2).jpg`,
      [`${DAY} 10.02 (2).jpg`]: `${DAY} 10.02 (2).jpg`,
      [`${DAY} 10.03.jpg`]: `${DAY} 10.03.jpg`,
    });
    await expectPage(app, probes.footer, ['6 files renamed', ['Rename 0 Files (off)', 'Close']]);
    await keepScreenshot(s, TEST, 'light', 'renamed');
    // The library's rows follow the files.
    expect(
      await count(
        app,
        `SELECT COUNT(*) FROM photos WHERE filename LIKE '${DAY} %' AND camera IS NOT NULL`,
      ),
    ).toBe(PHOTOS);

    // Close goes back to the folder's grid, which shows the new names.
    await s.click('[data-testid=rename-footer] button:last-child');
    await s.waitFor(
      `return location.pathname === '/browse' && new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
    );
    await s.waitFor(
      `return !!document.querySelector('[data-path="${join(folder, `${DAY} 10.00 (2).jpg`)}"]')`,
    );
  });

  it('shows the page in the dark theme: a fresh page blocks the camera again', async () => {
    await app?.stop();
    app = undefined;
    const p = profile as Profile;
    const file = join(p.dataDir, 'preferences.json');
    const prefs = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
    writeFileSync(file, JSON.stringify({ ...prefs, theme: 'dark' as Theme }));
    app = await launch(p);
    await app.session.waitFor("return location.pathname !== '/'");
    await openRename(app, folder, PHOTOS + 1);
    await checkTheme(app.session, 'dark');
    await expectPage(app, probes.cards, [
      ['NIKON Z 6', 'error', '2 photos · No timezone recorded — adjust the time on a photo to fix'],
      ['Canon EOS R5', 'success', '4 photos · UTC+1 — matches target timezone'],
    ]);
    await expectPage(app, probes.footer, [
      '2 photos blocked — fix camera timezone first',
      ['Rename 0 Files (off)', 'Close'],
    ]);
    await keepScreenshot(app.session, TEST, 'dark', 'blocked');

    // An hour earlier: a correction the Nikon's names show. Both cards now share a status, so
    // they follow the view's order, where a Canon photo's new name comes first.
    await pick(app, `${DAY} 10.00.jpg`, 'Hour', '9');
    await expectPage(app, probes.cards, [
      ['Canon EOS R5', 'success', '4 photos · UTC+1 — matches target timezone'],
      ['NIKON Z 6', 'success', '2 photos · Timezone corrected by user'],
    ]);
    await expectPage(app, probes.footer, ['', ['Rename 2 Files', 'Close']]);
    await keepScreenshot(app.session, TEST, 'dark', 'ready');
  });
});
