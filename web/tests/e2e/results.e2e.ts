import { afterAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, type Profile, type Running } from './harness';
import {
  keepScreenshot,
  makePhotoFolder,
  photoTool,
  scriptDialogs,
  seedPreferences,
} from './equipment';

// What a result shows under its header: searches after scrolling, with an empty value and by a
// connected folder's name, and a shown folder that another program removes.
const TEST = 'results';
const paths = "return [...document.querySelectorAll('[data-path]')].map((e) => e.dataset.path)";
const toasts =
  "return [...document.querySelectorAll('[role=region] [role=alert]')].map((t) => t.innerText)";
const param = (name: string) => `new URL(location.href).searchParams.get('${name}')`;
const grid = "document.querySelector('[data-layout=grid] .overflow-y-auto')";

function cameraPhotos(folder: string, prefix: string, make: string, model: string, count: number) {
  execFileSync(photoTool(), [
    folder,
    '--count',
    String(count),
    '--prefix',
    prefix,
    '--make',
    make,
    '--model',
    model,
    '--size',
    '96x64',
    '--gps',
    'none',
  ]);
}

describe('what a result shows', () => {
  let profile: Profile;
  let app: Running | undefined;
  let masse = '';
  let renameTest = '';

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  async function search(s: Running['session'], text: string) {
    await s.execute('document.activeElement?.blur(); return 1');
    await s.keys(['Control', 'k']);
    await s.waitFor("return document.activeElement?.getAttribute('role') === 'combobox'");
    await s.keys('Backspace');
    await s.type('input[role=combobox]', text);
    await s.keys('Enter');
  }

  it('connects two folders', async () => {
    profile = await makeProfile();
    masse = join(profile.home, 'Pictures', 'Masse');
    mkdirSync(masse, { recursive: true });
    cameraPhotos(masse, 'CANON_', 'Canon', 'Canon PowerShot G7 X', 240);
    cameraPhotos(masse, 'NIKON_', 'NIKON CORPORATION', 'NIKON Z 6', 240);
    makePhotoFolder(join(masse, 'Zu löschen'), { count: 3, subfolder: 'Innen', video: false });
    renameTest = makePhotoFolder(join(profile.home, 'Pictures', 'Rename test'), {
      count: 2,
      subfolder: '2018',
      subfolderCount: 3,
      video: false,
    });
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    const dialogs = scriptDialogs(profile);
    dialogs.answer(masse);
    dialogs.answer(renameTest);
    app = await launch(profile);
    const s = app.session;
    await s.waitFor("return location.pathname === '/home'");
    await s.navigate('korvo://localhost/browse');
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor(`return ${param('folder')} === ${JSON.stringify(masse)}`);
    await s.click('[data-testid="panel-left"] button[title="Add folder"]');
    await s.waitFor(`return ${param('folder')} === ${JSON.stringify(renameTest)}`);
    await s.waitFor(`return ${paths.slice(7)}.length === 3`);
    await keepScreenshot(s, TEST, 'light', 'connected');
  });

  it("finds a connected folder's own photos by its name, as a sub-folder's", async () => {
    const s = (app as Running).session;
    // The whole library, not the folder shown.
    await s.clickWith('button[aria-label="Remove folder scope"]', []);
    await search(s, 'in:2018');
    await s.waitFor(
      `return ${paths.slice(7)}.length === 3 && ${paths.slice(7)}.every((p) => p.includes('/TRIP_'))`,
    );
    await search(s, 'in:"Rename test"');
    await s.waitFor(`return !${paths.slice(7)}.some((p) => p.includes('/TRIP_'))`);
    await s.waitFor(
      "return !document.querySelector('[data-testid=browse-spinner], [data-testid=browse-overlay]')",
    );
    expect((await s.execute<string[]>(paths)).sort()).toEqual(
      ['2018', 'IMG_0001.jpg', 'IMG_0002.jpg'].map((n) => join(renameTest, n)),
    );
    await keepScreenshot(s, TEST, 'light', 'in-root');
  });

  it('opens a second search at its first row after the first one was scrolled down', async () => {
    const s = (app as Running).session;
    await search(s, 'camera:PowerShot');
    await s.waitFor(
      `return ${paths.slice(7)}.length >= 1 && ${paths.slice(7)}.every((p) => p.includes('/CANON_'))`,
    );
    await s.waitFor(`return ${grid}.scrollHeight > ${grid}.clientHeight * 3`);
    await s.execute(`${grid}.scrollTop = ${grid}.scrollHeight; return 1`);
    await s.waitFor(
      `return ${grid}.scrollTop > ${grid}.clientHeight * 2 && !!document.querySelector('[data-path$="CANON_0240.jpg"]')`,
    );
    await search(s, 'camera:"NIKON Z 6"');
    await s.waitFor(
      `const shown = ${paths.slice(7)}; return shown.length > 0 && shown.every((p) => p.includes('/NIKON_'))`,
    );
    expect(await s.execute(`return ${grid}.scrollTop`)).toBe(0);
    // The first photo of the result is in sight.
    const first = await s.execute<{ top: number; bottom: number }>(
      `const r = document.querySelector('[data-path$="NIKON_0001.jpg"]').getBoundingClientRect();
       const area = ${grid}.getBoundingClientRect();
       return { top: r.top - area.top, bottom: area.bottom - r.bottom };`,
    );
    expect(first.top).toBeGreaterThanOrEqual(0);
    expect(first.bottom).toBeGreaterThan(0);
    await keepScreenshot(s, TEST, 'light', 'second-search');
  });

  it('says that a value is missing instead of showing the last result under an empty header', async () => {
    const s = (app as Running).session;
    const before = await s.execute<string>(`return ${param('q')}`);
    await search(s, 'duplicates:');
    expect(
      await s.waitFor(
        "return document.querySelector('[data-testid=search-bar] [role=alert]')?.textContent.trim()",
      ),
    ).toBe("Type a value after 'duplicates:'");
    expect(await s.execute(`return ${param('q')}`)).toBe(before);
    expect((await s.execute<string[]>(paths)).every((p) => p.includes('/NIKON_'))).toBe(true);
    await keepScreenshot(s, TEST, 'light', 'empty-value');
    // The same text in the address finds nothing.
    await s.navigate(`korvo://localhost/browse?q=${encodeURIComponent('duplicates:')}`);
    await s.waitFor("return document.body.innerText.includes('No photos found')");
    expect(await s.execute<string[]>(paths)).toEqual([]);
    await keepScreenshot(s, TEST, 'light', 'empty-value-address');
    // Clearing a search made in a folder shows that folder under its own header.
    await s.navigate(
      `korvo://localhost/browse?q=${encodeURIComponent('camera:PowerShot')}&scope=${encodeURIComponent(masse)}`,
    );
    await s.waitFor(`return ${paths.slice(7)}.some((p) => p.includes('/CANON_'))`);
    await s.click('button[aria-label="Clear search"]');
    await s.waitFor(
      `return ${param('folder')} === ${JSON.stringify(masse)} && ${param('q')} === null`,
    );
    await s.waitFor(
      "return document.querySelector('[aria-label=Breadcrumbs]')?.innerText.includes('Masse')",
    );
    await keepScreenshot(s, TEST, 'light', 'search-cleared');
  });

  it('says a shown folder is gone and shows its parent, with no error', async () => {
    const s = (app as Running).session;
    const gone = join(masse, 'Zu löschen');
    await s.navigate(`korvo://localhost/browse?folder=${encodeURIComponent(join(gone, 'Innen'))}`);
    await s.waitFor(`return ${paths.slice(7)}.length === 2`);
    rmSync(gone, { recursive: true });
    await s.waitFor(`return ${param('folder')} === ${JSON.stringify(masse)}`, 20_000);
    await s.waitFor(
      `return ${toasts.slice(7)}.some((t) => t.trim() === '"Innen" is no longer on the disk, so "Masse" is shown instead')`,
    );
    await s.waitFor(`return ${paths.slice(7)}.some((p) => p.includes('/CANON_'))`);
    expect(await s.execute("return document.querySelectorAll('[data-level=error]').length")).toBe(
      0,
    );
    expect(await s.execute("return document.body.innerText.includes('This folder is empty')")).toBe(
      false,
    );
    await keepScreenshot(s, TEST, 'light', 'folder-gone');
  });

  it('shows the whole search language and the keys in Help', async () => {
    const s = (app as Running).session;
    await s.navigate('korvo://localhost/help');
    await s.waitFor("return document.body.innerText.includes('duplicates:')");
    await keepScreenshot(s, TEST, 'light', 'help-search');
    await s.execute("document.querySelectorAll('table')[1].scrollIntoView(); return 1");
    await s.waitFor("return document.body.innerText.includes('Rename the current item')");
    await keepScreenshot(s, TEST, 'light', 'help-keys');
  });
});
