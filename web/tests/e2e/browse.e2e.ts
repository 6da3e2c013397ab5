import { afterAll, describe, expect, it } from 'vitest';
import { copyFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, until, type Profile, type Running } from './harness';
import {
  checkTheme,
  keepScreenshot,
  makePhotoFolder,
  recordOpener,
  scriptDialogs,
  seedPreferences,
  type Theme,
} from './equipment';

const TEST = 'browse';
const cells = "return document.querySelectorAll('[data-path]').length";
const layoutShown = (id: string) => `return !!document.querySelector('[data-layout="${id}"]')`;
const param = (name: string) => `return new URL(location.href).searchParams.get('${name}')`;

describe('browsing a connected folder', () => {
  let profile: Profile;
  let app: Running | undefined;
  let folder = '';
  let opener: ReturnType<typeof recordOpener>;

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  async function views(theme: Theme) {
    const s = (app as Running).session;
    await checkTheme(s, theme);
    await s.waitFor(`return document.querySelectorAll('[data-path]').length === 8`);
    // Pictures arrive through the image scheme, and each is shown once its own has loaded.
    await s.waitFor(
      "return [...document.querySelectorAll('[data-layout=grid] img')].filter((i) => i.complete && i.naturalWidth > 0 && getComputedStyle(i).visibility === 'visible').length >= 6",
    );
    await keepScreenshot(s, TEST, theme, 'grid');
    await s.click('button[aria-label="List view"]');
    await s.waitFor(layoutShown('list'));
    await keepScreenshot(s, TEST, theme, 'list');
    await s.click('button[aria-label="Carousel view"]');
    await s.waitFor(layoutShown('carousel'));
    await keepScreenshot(s, TEST, theme, 'carousel');
    await s.click('button[aria-label="Grid view"]');
    await s.waitFor(layoutShown('grid'));
  }

  it('connects a generated folder by Add Folder, browses, searches and trashes as a user would', async () => {
    profile = await makeProfile();
    folder = makePhotoFolder(join(profile.home, 'Pictures', 'Holiday'));
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    opener = recordOpener(profile);
    const dialogs = scriptDialogs(profile);
    dialogs.answer(folder);
    app = await launch(profile);
    const s = app.session;
    // The first page settles before the address is changed.
    await s.waitFor("return location.pathname === '/home'");
    await s.navigate('korvo://localhost/browse');
    await s.waitFor("return document.body.innerText.includes('No folders added yet.')");
    await keepScreenshot(s, TEST, 'light', 'no-folders');

    // Add Folder with the scripted picker answer fills the sidebar and the grid.
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor(
      `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
    );
    expect(dialogs.recorded()[0]).toMatchObject({ dialog: 'open', title: 'Select a photo folder' });
    await s.waitFor(
      "return [...document.querySelectorAll('[aria-label=Folders] button')].some((b) => b.textContent.includes('Holiday'))",
    );
    await views('light');
    expect(await s.execute(cells)).toBe(8);

    // Keys move the current item; the folder comes first.
    await s.execute('document.activeElement?.blur()');
    await s.keys('ArrowRight');
    await waitCurrent(s, join(folder, 'Trip'));
    await s.keys('l', 'ArrowDown');
    await waitCurrent(s, join(folder, 'IMG_0001.jpg'));
    await s.waitFor(`${param('item')} === ${JSON.stringify(join(folder, 'IMG_0001.jpg'))}`);
    await s.keys('k');
    await waitCurrent(s, join(folder, 'clip.mp4'));
    await s.keys('j');
    await waitCurrent(s, join(folder, 'IMG_0001.jpg'));

    // Enter opens the file with the system's application.
    await s.keys('Enter');
    const photo = join(folder, 'IMG_0001.jpg');
    await until('the photo handed to the opener', () => opener.opened().includes(photo));

    await detailPanel(s, 'light', opener);
    // Open in the action row reaches the same handler a second time.
    await s.click('[data-testid=item-actions] button[aria-label="Open"]');
    await until(
      'the photo opened twice',
      () => opener.opened().filter((l) => l === photo).length === 2,
    );

    // Similar needs on-device AI: without the models the set-up prompt opens instead.
    await s.click('[data-testid=item-actions] button[aria-haspopup=menu]');
    await s.click('[role=menu] li:nth-child(2) [role=menuitem]');
    await s.waitFor("return document.body.innerText.includes('On-device AI required')");
    await keepScreenshot(s, TEST, 'light', 'ai-prompt');
    await s.click('[role=dialog] button.btn-ghost');
    await s.waitFor("return !document.body.innerText.includes('On-device AI required')");
    expect(await s.execute(param('q'))).toBeNull();

    // A carousel over the items moves on with its buttons; from the last to the first.
    await s.click('button[aria-label="Carousel view"]');
    await s.waitFor(layoutShown('carousel'));
    expect(await s.execute(param('layout'))).toBe('carousel');
    await s.click('button[aria-label="Next item"]');
    await s.waitFor(
      "return document.querySelector('[data-testid=carousel-position]')?.textContent.trim() === '4 / 8'",
    );
    await s.click('button[aria-label="Grid view"]');
    await s.waitFor(layoutShown('grid'));
    expect(await s.execute(param('layout'))).toBeNull();

    // One click on a folder's picture opens it; Back returns.
    await s.click(`[data-path="${join(folder, 'Trip')}"] [role=button]`);
    await s.waitFor(`return new URL(location.href).searchParams.get('folder')?.endsWith('/Trip')`);
    await s.waitFor("return document.querySelectorAll('[data-path]').length === 2");
    await keepScreenshot(s, TEST, 'light', 'subfolder');
    await s.click('button[aria-label="Go back"]');
    await s.waitFor(
      `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
    );

    // Searches: scoped by the folder's pill, then global, then mistyped.
    await s.click('input[role=combobox]');
    await s.type('input[role=combobox]', 'TRIP');
    await s.keys('Enter');
    await s.waitFor(`return ${param('q').slice(7)} === 'TRIP'`);
    expect(await s.execute(param('scope'))).toBe(folder);
    await s.waitFor("return document.querySelectorAll('[data-path]').length === 3");
    await keepScreenshot(s, TEST, 'light', 'search-scoped');
    await s.clickWith('button[aria-label="Remove folder scope"]', []);
    await s.waitFor(`return ${param('scope').slice(7)} === null`);
    await s.click('input[role=combobox]');
    await s.keys(['Control', 'a'], 'Backspace');
    await s.type('input[role=combobox]', 'orientation:sideways');
    await s.keys('Enter');
    expect(await s.waitFor("return document.querySelector('[role=alert]')?.textContent")).toContain(
      "Invalid orientation 'sideways'",
    );
    await keepScreenshot(s, TEST, 'light', 'search-error');
    await s.keys(['Control', 'a'], 'Backspace');
    // The recent list offers the earlier search; Ctrl+K from outside brings the focus back.
    await s.waitFor("return document.querySelectorAll('[role=option]').length === 1");
    await keepScreenshot(s, TEST, 'light', 'recent');
    await s.keys('Escape');
    await s.keys(['Control', 'k']);
    await s.waitFor("return document.activeElement?.getAttribute('role') === 'combobox'");
    await s.keys('ArrowDown', 'Enter');
    await s.waitFor(`return ${param('q').slice(7)} === 'TRIP'`);

    // Back in the folder: three shift-selected photos go to the Trash with Delete.
    await s.navigate(`korvo://localhost/browse?folder=${encodeURIComponent(folder)}`);
    await s.waitFor('return document.querySelectorAll("[data-path]").length === 8');
    await s.click(`[data-path="${join(folder, 'IMG_0002.jpg')}"]`);
    await s.clickWith(`[data-path="${join(folder, 'IMG_0004.jpg')}"]`, ['Shift']);
    await s.waitFor(
      "return document.querySelectorAll('[data-path][aria-pressed=true]').length === 3",
    );
    await keepScreenshot(s, TEST, 'light', 'three-selected');
    await s.execute('document.activeElement?.blur()');
    await s.keys('Delete');
    await s.waitFor("return document.querySelectorAll('[data-path]').length === 5");
    await waitCurrent(s, join(folder, 'IMG_0005.jpg'));
    const trash = join(profile.dataHome, 'Trash', 'files');
    await until(
      'three files in the Trash',
      () => existsSync(trash) && readdirSync(trash).length === 3,
    );
    expect(readdirSync(trash).sort()).toEqual(['IMG_0002.jpg', 'IMG_0003.jpg', 'IMG_0004.jpg']);

    // A file copied into the folder appears by itself.
    copyFileSync(join(folder, 'IMG_0001.jpg'), join(folder, 'new-arrival.jpg'));
    await s.waitFor(
      `return !!document.querySelector('[data-path="${join(folder, 'new-arrival.jpg')}"]')`,
      15_000,
    );
  });

  it('shows the same views in the dark theme', async () => {
    await app?.stop();
    app = undefined;
    const file = join(profile.dataDir, 'preferences.json');
    const prefs = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
    writeFileSync(file, JSON.stringify({ ...prefs, theme: 'dark' }));
    app = await launch(profile);
    await app.session.waitFor("return location.pathname !== '/'");
    await app.session.navigate(`korvo://localhost/browse?folder=${encodeURIComponent(folder)}`);
    await app.session.waitFor("return document.querySelectorAll('[data-path]').length > 0");
    // The trashed photos stay gone; the new one stays.
    await app.session.waitFor("return document.querySelectorAll('[data-path]').length === 6");
    await app.session.execute('return 1');
    await checkTheme(app.session, 'dark');
    await keepScreenshot(app.session, TEST, 'dark', 'grid');
    await app.session.click('button[aria-label="List view"]');
    await app.session.waitFor(layoutShown('list'));
    await keepScreenshot(app.session, TEST, 'dark', 'list');
    await app.session.click('button[aria-label="Carousel view"]');
    await app.session.waitFor(layoutShown('carousel'));
    await keepScreenshot(app.session, TEST, 'dark', 'carousel');
    await app.session.click('button[aria-label="Grid view"]');
    await app.session.waitFor(layoutShown('grid'));
    await app.session.click(`[data-path="${join(folder, 'IMG_0001.jpg')}"]`);
    await detailPanel(app.session, 'dark', opener);
    await app.session.navigate(
      `korvo://localhost/browse?q=TRIP&scope=${encodeURIComponent(folder)}`,
    );
    await app.session.waitFor("return document.querySelectorAll('[data-path]').length === 3");
    await keepScreenshot(app.session, TEST, 'dark', 'search-scoped');
  });
});

/**
 * The detail panel of the current photo (IMG_0001, with a GPS position): its sections, the
 * map's failure text with nothing requested off the app's own schemes, and the place link
 * opened by the system's browser.
 */
async function detailPanel(
  s: Running['session'],
  theme: Theme,
  opener: ReturnType<typeof recordOpener>,
): Promise<void> {
  await s.waitFor(
    `const panel = document.querySelector('[data-testid=detail-panel]');
     if (!panel) return false;
     const text = panel.textContent;
     return ['IMG_0001.jpg', 'Details', 'Camera', 'Canon EOS R5', 'Location', 'Preview']
       .every((t) => text.includes(t));`,
  );
  await s.waitFor(
    "return document.querySelector('[data-testid=detail-panel]').textContent.includes('Failed to load map')",
  );
  const offSite = await s.execute<string[]>(
    `const own = /^(korvo|image|data|blob|about):/;
     return [...performance.getEntriesByType('resource').map((e) => e.name),
       ...[...document.querySelectorAll('script[src], link[href], img[src], iframe[src]')]
         .map((e) => e.src || e.href)].filter((u) => !own.test(u));`,
  );
  expect(offSite).toEqual([]);
  const link = await s.execute<string>(
    "return [...document.querySelectorAll('[data-testid=detail-panel] button.link')].map((b) => b.textContent.trim())[0]",
  );
  expect(link).toMatch(/^48\.85\d{4}, 2\.\d{6}$/);
  await keepScreenshot(s, TEST, theme, 'detail-panel');
  const before = opener.opened().length;
  await s.click('[data-testid=detail-panel] button.link');
  await until('another opening', () => opener.opened().length > before);
  expect(opener.opened().at(-1)).toMatch(/^https:\/\/www\.google\.com\/maps\?q=48\.\d+%2C2\.\d+$/);
}

function waitCurrent(s: Running['session'], path: string) {
  return s.waitFor(
    `return document.querySelector('[data-path][aria-current]')?.dataset.path === ${JSON.stringify(path)}`,
  );
}
