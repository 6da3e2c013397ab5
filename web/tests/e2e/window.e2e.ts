// The window as a user meets it at its minimum size and from the keyboard: every header control
// within reach on every page, the activity window honest during a folder sync, the focus on the
// current item, Escape, the size slider's value and the contrast of small coloured text; with
// screenshots of every page at 800 x 600 in both themes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, until, type Profile, type Running } from './harness';
import {
  checkTheme,
  press,
  keepScreenshot,
  makePhotoFolder,
  nextFrames,
  photoTool,
  recordOpener,
  scriptDialogs,
  seedPreferences,
  type Theme,
} from './equipment';
import type { Session } from './webdriver';

const TEST = 'window';
const MIN = { width: 800, height: 600 };
const param = (name: string) => `return new URL(location.href).searchParams.get('${name}')`;
const shows = (text: string) => `return document.body.innerText.includes(${JSON.stringify(text)})`;
const summary = (text: string) =>
  `return !!document.querySelector('[data-testid=summary]')?.textContent.includes(${JSON.stringify(text)})`;
const layoutShown = (id: string) => `return !!document.querySelector('[data-layout="${id}"]')`;

/**
 * What is wrong with the header: each control (button, link, field) that is drawn must lie
 * inside the window and the header, be wide enough to hit, and be what a click at its centre
 * reaches; and the page itself must not be wider than the window.
 */
const HEADER_FAULTS = `
  const faults = [];
  const header = document.querySelector('header');
  if (!header) return ['no header'];
  const bar = header.getBoundingClientRect();
  if (document.documentElement.scrollWidth > innerWidth)
    faults.push('the page is ' + document.documentElement.scrollWidth + ' px wide');
  const controls = header.querySelectorAll('button, a, input, select, [role=button]');
  for (const el of controls) {
    if (el.getClientRects().length === 0) continue;
    const r = el.getBoundingClientRect();
    const name = (el.getAttribute('aria-label') || el.textContent.trim() || el.tagName).slice(0, 40);
    if (r.left < 0 || r.right > innerWidth + 0.5 || r.left < bar.left - 0.5 || r.right > bar.right + 0.5)
      faults.push(name + ' lies outside the window: ' + Math.round(r.left) + '..' + Math.round(r.right));
    // A crumb may be cut, but not below the smallest target a pointer can be asked to hit.
    else if (r.width < (el.closest('nav') ? 24 : 8))
      faults.push(name + ' is ' + r.width.toFixed(1) + ' px wide');
    else {
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(el === hit || el.contains(hit) || hit.contains(el)))
        faults.push(name + ' is covered by ' + (hit ? hit.tagName + '.' + hit.className : 'nothing'));
    }
  }
  return faults;`;

/**
 * The contrast of an element's text with what is drawn behind it: the colours of the element
 * and its ancestors composed as the page draws them (each colour's alpha, each ancestor's
 * opacity), read through a canvas so that any colour syntax counts.
 */
const CONTRAST = `
  const el = arguments[0] instanceof Element ? arguments[0] : document.querySelector(arguments[0]);
  if (!el) return null;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const over = (color, base) => {
    ctx.globalAlpha = 1;
    ctx.fillStyle = 'rgb(' + base.join(',') + ')';
    ctx.fillRect(0, 0, 1, 1);
    ctx.fillStyle = color;
    ctx.fillRect(0, 0, 1, 1);
    return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  };
  const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
  const chain = [];
  for (let e = el; e; e = e.parentElement) chain.unshift(e);
  // The pixel of the layer at index i over what lies below it, with or without the text.
  const draw = (i, below, text) => {
    const style = getComputedStyle(chain[i]);
    let c = over(style.backgroundColor, below);
    c = i === chain.length - 1 ? (text ? over(style.color, c) : c) : draw(i + 1, c, text);
    return mix(below, c, Number(style.opacity));
  };
  const lum = (c) => {
    const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const back = draw(0, [255, 255, 255], false);
  const fore = draw(0, [255, 255, 255], true);
  const [a, b] = [lum(fore), lum(back)];
  return Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100;`;

describe('the window at its minimum size and from the keyboard', () => {
  let profile: Profile;
  let app: Running;
  let folder = '';
  let opener: ReturnType<typeof recordOpener>;
  let dialogs: ReturnType<typeof scriptDialogs>;
  const at = (name: string) => join(folder, name);
  const browse = () => `korvo://localhost/browse?folder=${encodeURIComponent(folder)}`;

  beforeAll(async () => {
    profile = await makeProfile();
    folder = makePhotoFolder(join(profile.home, 'Pictures', 'Holiday'));
    // A second camera that recorded no zone: its card and capture times show the error state.
    execFileSync(photoTool(), [
      folder,
      ...['--count', '2', '--prefix', 'DSC_', '--gps', 'none'],
      ...['--make', 'NIKON', '--model', 'NIKON Z 6', '--offset', 'none'],
    ]);
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    opener = recordOpener(profile);
    dialogs = scriptDialogs(profile);
    dialogs.answer(folder);
    app = await launch(profile);
    const s = app.session;
    await s.waitFor("return location.pathname === '/home'");
    await s.setWindowRect(MIN);
    await s.waitFor(`return innerWidth === ${MIN.width} ? true : null`);
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor(`${param('folder')} === ${JSON.stringify(folder)}`);
    await s.waitFor(summary('10 items'));
  });

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  /** The browse grid in a window roomy enough to draw all ten items. */
  async function roomyGrid(s: Session) {
    await s.setWindowRect({ width: 1280, height: 860 });
    await s.navigate(browse());
    await s.waitFor("return document.querySelectorAll('[data-layout] [data-path]').length === 10");
  }

  // Each page: where it is, what shows it has settled, and a name for its screenshot.
  const pages = (): [name: string, url: string, ready: string][] => [
    ['home', 'korvo://localhost/home', shows('Recent')],
    ['browse-grid', browse(), layoutShown('grid')],
    ['browse-list', `${browse()}&layout=list`, layoutShown('list')],
    ['browse-carousel', `${browse()}&layout=carousel`, layoutShown('carousel')],
    [
      'search',
      `korvo://localhost/browse?q=IMG&scope=${encodeURIComponent(folder)}`,
      summary('6 items'),
    ],
    [
      'rename',
      `korvo://localhost/browse/rename?folder=${encodeURIComponent(folder)}`,
      "return document.querySelectorAll('[data-testid=camera-card]').length === 2",
    ],
    ['people', 'korvo://localhost/people', shows('AI features not set up')],
    ['settings', 'korvo://localhost/settings', shows('Danger Zone')],
    ['help', 'korvo://localhost/help', shows('Keyboard Shortcuts')],
    [
      'whats-new',
      'korvo://localhost/whats-new',
      "return !document.body.innerText.includes('Loading...') && document.body.innerText.includes(\"What's New\")",
    ],
  ];

  async function everyPage(theme: Theme) {
    const s = app.session;
    const faults: string[] = [];
    for (const [name, url, ready] of pages()) {
      await s.navigate(url);
      await s.waitFor(ready);
      await checkTheme(s, theme);
      // The header settles: its Refresh stops spinning and the breadcrumbs of the new folder end
      // in its summary instead of the scan's progress; then a frame for what that changed.
      await s.waitFor(
        "return !document.querySelector('header .animate-spin, header [data-testid=scan-indicator]')",
      );
      await nextFrames(s);
      faults.push(...(await s.execute<string[]>(HEADER_FAULTS)).map((f) => `${name}: ${f}`));
      await keepScreenshot(s, TEST, theme, name);
      if (name === 'browse-grid') {
        // The menu's pages are reached from here, and its entries lie inside the window.
        await s.click('header button[aria-label="Menu"]');
        await s.waitFor("return !!document.querySelector('header [role=menu]')");
        // A developer build (this one) offers its web inspector.
        expect(
          await s.execute<string>(
            "return document.querySelector('header [role=menu]').textContent",
          ),
        ).toContain('Support Info...');
        faults.push(...(await s.execute<string[]>(HEADER_FAULTS)).map((f) => `menu: ${f}`));
        await keepScreenshot(s, TEST, theme, 'menu');
        await s.click('header button[aria-label="Menu"]');
      }
    }
    expect(faults).toEqual([]);
  }

  it('fits every header control inside the window on every page, in both themes', async () => {
    const s = app.session;
    expect(await s.execute('return [innerWidth, innerHeight]')).toEqual([MIN.width, MIN.height]);
    await everyPage('light');
    // With text-only buttons the narrow header shows their icons instead, never nothing.
    await s.navigate('korvo://localhost/settings');
    await press(s, 'Text');
    await s.navigate(`korvo://localhost/browse/rename?folder=${encodeURIComponent(folder)}`);
    await s.waitFor(summary('9 items'));
    expect(await s.execute<string[]>(HEADER_FAULTS)).toEqual([]);
    const blank = await s.execute<string[]>(
      `return [...document.querySelectorAll('header button')].filter((b) => {
         const icon = [...b.querySelectorAll('svg, img')].some((e) => e.getClientRects().length);
         return !icon && b.innerText.trim() === '';
       }).map((b) => b.getAttribute('aria-label'));`,
    );
    expect(blank).toEqual([]);
    await keepScreenshot(s, TEST, 'light', 'rename-text-buttons');
    await s.navigate('korvo://localhost/settings');
    await press(s, 'Both');
    await s.navigate('korvo://localhost/settings');
    await press(s, 'Dark');
    await everyPage('dark');
    await s.navigate('korvo://localhost/settings');
    await press(s, 'Light');
    await checkTheme(s, 'light');
  });

  it('shows the thumbnail-size setting itself on the slider', async () => {
    const s = app.session;
    await s.navigate(browse());
    await s.waitFor(layoutShown('grid'));
    const slider = 'input[aria-label="Thumbnail size"]';
    expect(await s.execute(`return document.querySelector('${slider}').value`)).toBe('200');
    await s.navigate(`${browse()}&layout=list`);
    await s.waitFor(layoutShown('list'));
    expect(await s.execute(`return document.querySelector('${slider}').value`)).toBe('48');
  });

  it('clears the selection with Escape, and only closes the search field while it has focus', async () => {
    const s = app.session;
    await roomyGrid(s);
    await s.click(`[data-path="${at('IMG_0002.jpg')}"]`);
    await s.clickWith(`[data-path="${at('IMG_0003.jpg')}"]`, ['Shift']);
    await s.waitFor(
      "return document.querySelectorAll('[data-path][aria-pressed=true]').length === 2",
    );

    await s.click('input[role=combobox]');
    await s.waitFor("return document.activeElement?.getAttribute('role') === 'combobox'");
    await s.keys('Escape');
    await s.waitFor("return document.activeElement?.getAttribute('role') !== 'combobox'");
    expect(
      await s.execute("return document.querySelectorAll('[data-path][aria-pressed=true]').length"),
    ).toBe(2);

    await s.keys('Escape');
    await s.waitFor(
      "return document.querySelectorAll('[data-path][aria-pressed=true]').length === 0",
    );
    expect(await s.execute("return !!document.querySelector('[data-path][aria-current]')")).toBe(
      false,
    );
    await s.waitFor(`${param('item')} === null`);
    await s.waitFor(
      "return document.querySelector('[data-testid=detail-panel]')?.textContent.includes('Select an item to view details') ?? true",
    );
  });

  /** The path of the cell that has the focus, and whether the focus draws a ring of its own. */
  const FOCUS = `
    const el = document.activeElement;
    const cell = el?.closest('[data-path]');
    const style = el ? getComputedStyle(el) : null;
    const ownRing = !!style && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    return { focused: cell?.dataset.path ?? el?.getAttribute('aria-label') ?? el?.tagName ?? null,
             current: document.querySelector('[data-layout] [data-path][aria-current], [data-layout] button[aria-current]')?.dataset.path
               ?? document.querySelector('[data-layout] button[aria-current]')?.getAttribute('aria-label') ?? null,
             ownRing };`;

  async function expectFocusOnCurrent(s: Session, path: string) {
    const want = JSON.stringify({ focused: path, current: path, ownRing: false });
    try {
      await s.waitFor(
        `return JSON.stringify((() => {${FOCUS}})()) === ${JSON.stringify(want)}`,
        5000,
      );
    } catch {
      expect(await s.execute(FOCUS)).toEqual({ focused: path, current: path, ownRing: false });
    }
  }

  it('keeps the focus on the current item in grid, list and carousel, where Enter, F2 and Delete act', async () => {
    const s = app.session;
    await roomyGrid(s);
    // The order: the folder Trip, the clip, then the photos by name.
    const order = await s.execute<string[]>(
      "return [...document.querySelectorAll('[data-layout] [data-path]')].map((e) => e.dataset.path)",
    );
    const after = (path: string, by: number) =>
      order[(order.indexOf(path) + by + order.length) % order.length] as string;

    await s.click(`[data-path="${at('IMG_0002.jpg')}"]`);
    await expectFocusOnCurrent(s, at('IMG_0002.jpg'));
    await s.keys('ArrowRight', 'ArrowRight');
    await expectFocusOnCurrent(s, after(at('IMG_0002.jpg'), 2));
    await s.keys('ArrowLeft');
    const current = after(at('IMG_0002.jpg'), 1);
    await expectFocusOnCurrent(s, current);
    await keepScreenshot(s, TEST, 'light', 'grid-focus');

    // From the size slider the arrows bring the focus back with the current item.
    await s.execute('document.querySelector(\'input[aria-label="Thumbnail size"]\').focus()');
    await s.keys('ArrowRight');
    await expectFocusOnCurrent(s, after(current, 1));
    await s.keys('ArrowLeft');
    await expectFocusOnCurrent(s, current);

    // Tab from the folder sidebar reaches the current item before anything else of the grid.
    await s.execute(
      'document.querySelector(\'[data-testid="panel-left"] button[title="Add folder"]\').focus()',
    );
    let inGrid: unknown = null;
    for (let i = 0; i < 6 && !inGrid; i++) {
      await s.keys('Tab');
      inGrid = await s.execute(
        "const el = document.activeElement; return el?.closest('[data-layout]') ? (el.closest('[data-path]')?.dataset.path ?? el.getAttribute('aria-label')) : null",
      );
    }
    expect(inGrid).toBe(current);
    await s.keys(['Shift', 'Tab'], 'Tab');
    expect(
      await s.execute(
        "return document.activeElement?.closest('[data-path]')?.dataset.path ?? null",
      ),
    ).toBe(current);

    // Enter opens the item the ring shows; F2 renames it in place; Escape leaves the name.
    await s.execute(`document.querySelector('[data-path="${current}"]').focus()`);
    await s.keys('Enter');
    await until('the current photo handed to the opener', () => opener.opened().includes(current));
    await s.keys('F2');
    await s.waitFor(
      `return document.activeElement?.matches('[data-path="${current}"] input[aria-label="File name"]')`,
    );
    await s.keys('Escape');
    await s.waitFor(`return !document.querySelector('input[aria-label="File name"]')`);

    // Delete trashes the item the ring shows, and the focus moves on with the current item.
    await s.execute(`document.querySelector('[data-path="${current}"]').focus()`);
    await s.keys('Delete');
    await s.waitFor(`return !document.querySelector('[data-path="${current}"]')`);
    const trash = join(profile.dataHome, 'Trash', 'files');
    await until(
      'one file in the Trash',
      () => existsSync(trash) && readdirSync(trash).length === 1,
    );
    const next = await s.waitFor<string>(
      "return document.querySelector('[data-layout] [data-path][aria-current]')?.dataset.path",
    );
    await s.keys('ArrowRight', 'ArrowLeft');
    await expectFocusOnCurrent(s, next);

    // The list and the carousel keep the same rule.
    await s.navigate(`${browse()}&layout=list`);
    await s.waitFor(layoutShown('list'));
    // On its picture: a click on the name of a row starts renaming it.
    await s.click(`[data-path="${at('IMG_0004.jpg')}"] [role=button]`);
    await expectFocusOnCurrent(s, at('IMG_0004.jpg'));
    await s.keys('ArrowDown');
    await expectFocusOnCurrent(s, at('IMG_0005.jpg'));

    await s.navigate(`${browse()}&layout=carousel`);
    await s.waitFor(layoutShown('carousel'));
    await s.click('[data-layout=carousel] button[aria-label="IMG_0001.jpg"]');
    await expectFocusOnCurrent(s, 'IMG_0001.jpg');
    await s.keys('ArrowRight');
    const second = await s.waitFor<string>(
      "return document.querySelector('[data-layout] button[aria-current]')?.getAttribute('aria-label')",
    );
    expect(second).not.toBe('IMG_0001.jpg');
    await expectFocusOnCurrent(s, second);
    await keepScreenshot(s, TEST, 'light', 'carousel-focus');
  });

  it('draws small text in the error colour and the camera status lines at 4.5:1 in both themes', async () => {
    const s = app.session;
    // Each element measured: where it is, what brings it up, and the element.
    const measure = async (theme: Theme) => {
      const ratios: Record<string, number | null> = {};
      const take = async (name: string, css: string) => {
        await s.waitFor(`return !!document.querySelector(${JSON.stringify(css)})`);
        ratios[name] = await s.execute<number | null>(CONTRAST, css);
      };
      await s.navigate(`${browse()}&item=${encodeURIComponent(at('IMG_0001.jpg'))}`);
      await take('Trash label', '[data-testid=item-actions] button[aria-label=Trash] span');
      await s.click('input[role=combobox]');
      await s.type('input[role=combobox]', 'orientation:sideways');
      await s.keys('Enter');
      await take('search error', 'header [role=alert]');
      await s.keys('Escape');

      await s.navigate(`korvo://localhost/browse/rename?folder=${encodeURIComponent(folder)}`);
      await s.waitFor("return document.querySelectorAll('[data-testid=camera-card]').length === 2");
      const statuses = await s.execute<string[]>(
        "return [...document.querySelectorAll('[data-testid=camera-card]')].map((c) => c.dataset.status)",
      );
      expect(statuses).toContain('error');
      for (const status of statuses)
        await take(
          `camera status (${status})`,
          `[data-testid=camera-card][data-status=${status}] [data-testid=camera-status]`,
        );
      await take('capture time (error)', '[data-testid=capture-time].text-error');
      // A camera left out: its card is dimmed, its line must still be read.
      await s.click('[data-testid=camera-card][data-status=success] input[type=checkbox]');
      await take(
        'camera status (disabled)',
        '[data-testid=camera-card][data-status=disabled] [data-testid=camera-status]',
      );
      await keepScreenshot(s, TEST, theme, 'rename-contrast');
      await s.click('[data-testid=camera-card][data-status=disabled] input[type=checkbox]');
      await s.waitFor(
        "return !document.querySelector('[data-testid=camera-card][data-status=disabled]')",
      );

      await s.navigate('korvo://localhost/settings');
      await take('Danger Zone heading', 'h2.text-error');
      if (
        !(await s.execute<boolean>(
          "return !!document.querySelector('[data-testid=download-error]')",
        ))
      )
        await press(s, 'Enable & Download');
      await s.waitFor("return !!document.querySelector('[data-testid=download-error]')", 90_000);
      await take('download failure', '[data-testid=download-error]');
      await s.execute("document.querySelector('[data-testid=download-error]').scrollIntoView()");
      await keepScreenshot(s, TEST, theme, 'download-error');
      return ratios;
    };
    const low: string[] = [];
    for (const theme of ['light', 'dark'] as const) {
      await s.navigate('korvo://localhost/settings');
      await press(s, theme === 'light' ? 'Light' : 'Dark');
      await checkTheme(s, theme);
      for (const [name, ratio] of Object.entries(await measure(theme)))
        if (ratio === null || ratio < 4.5) low.push(`${theme} ${name}: ${ratio}`);
    }
    expect(low).toEqual([]);
  });

  it('lists a folder sync as running work while it runs, and the logo turns', async () => {
    const s = app.session;
    // A folder large enough for its first sync to be watched: copies of one photo.
    const big = join(profile.home, 'Pictures', 'Big');
    mkdirSync(big, { recursive: true });
    const source = at('IMG_0001.jpg');
    for (let i = 0; i < 4000; i++)
      copyFileSync(source, join(big, `P${String(i).padStart(5, '0')}.jpg`));
    dialogs.answer(big);
    await s.navigate(browse());
    await s.waitFor(layoutShown('grid'));
    await s.click('header button[aria-label="Activity — click for details"]');
    await s.waitFor(
      "return !!document.querySelector('[role=dialog]')?.textContent.includes('Background Activity')",
    );
    // Every frame while the window is open: whether a sync is shown in the folder tree, and
    // what the activity window and the logo say meanwhile.
    await s.execute(`
      window.__frames = [];
      const sample = () => {
        const dialog = document.querySelector('[role=dialog]');
        window.__frames.push({
          syncing: !!document.querySelector('[data-testid=root-sync]'),
          complete: !!dialog?.innerText.includes('All tasks complete'),
          row: dialog?.querySelector('[data-task=folder-sync]')?.innerText.replace(/\\s+/g, ' ') ?? null,
          turning: document.querySelector('[data-testid=activity-icon]')?.className.includes('spin') ?? false,
        });
        if (!window.__stopFrames) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
      // Behind the open activity window, as a click on the sidebar's Add would.
      document.querySelector('[data-testid="panel-left"] button[title="Add folder"]').click();`);
    await s.waitFor(`${param('folder')} === ${JSON.stringify(big)}`);
    // A picture of the row, when the sync lasts long enough to take one (the frames decide).
    const rowShown = await s
      .waitFor(
        "return /\\d \\/ \\d/.test(document.querySelector('[data-task=folder-sync]')?.textContent ?? '')",
        30_000,
      )
      .then(
        () => true,
        () => false,
      );
    if (rowShown) await keepScreenshot(s, TEST, 'light', 'activity-sync');
    await s.waitFor(
      'return window.__frames.some((f) => f.syncing) && !window.__frames.at(-1).syncing',
      120_000,
    );
    await s.waitFor(shows('All tasks complete'), 30_000);
    const frames = await s.execute<
      { syncing: boolean; complete: boolean; row: string | null; turning: boolean }[]
    >('window.__stopFrames = true; return window.__frames;');
    const during = frames.filter((f) => f.syncing);
    expect(during.length).toBeGreaterThan(0);
    expect(during.filter((f) => f.complete)).toEqual([]);
    expect(during.filter((f) => !f.turning)).toEqual([]);
    expect(during.filter((f) => !f.row?.includes('Big'))).toEqual([]);
    // The count of entries written goes up to the folder's total.
    const counts = during.flatMap((f) => {
      const m = /([\d,]+) \/ ([\d,]+)/.exec(f.row ?? '');
      return m ? [[m[1], m[2]].map((n) => Number(n?.replace(/,/g, ''))) as [number, number]] : [];
    });
    expect(counts.length).toBeGreaterThan(0);
    expect(counts.filter(([done, total]) => total !== 4000 || done > total)).toEqual([]);
    await keepScreenshot(s, TEST, 'light', 'activity-complete');
  });

  it('shows the watcher ingesting a thousand photos as work with its count, never as complete', async () => {
    const s = app.session;
    const camera = join(profile.home, 'Pictures', 'Camera');
    mkdirSync(camera, { recursive: true });
    dialogs.answer(camera);
    await s.navigate(browse());
    await s.waitFor(layoutShown('grid'));
    await s.click('[data-testid="panel-left"] button[title="Add folder"]');
    await s.waitFor(`${param('folder')} === ${JSON.stringify(camera)}`);
    await s.waitFor(shows('This folder is empty'));
    await s.waitFor("return !document.querySelector('[data-testid=root-sync]')");
    await s.click('header button[aria-label$="click for details"]');
    await s.waitFor(
      "return !!document.querySelector('[role=dialog]')?.textContent.includes('Background Activity')",
    );
    await s.execute(`
      window.__frames = [];
      const sample = () => {
        const dialog = document.querySelector('[role=dialog]');
        window.__frames.push({
          t: performance.now(),
          complete: !!dialog?.innerText.includes('All tasks complete'),
          row: dialog?.querySelector('[data-task=file-watcher]')?.innerText.replace(/\\s+/g, ' ') ?? null,
        });
        if (!window.__stopFrames) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);`);

    // A camera's import: the photos are written one after another into the connected folder.
    const writer = spawn(photoTool(), [camera, '--count', '1000', '--size', '1600x1200'], {
      stdio: 'ignore',
    });
    const written = new Promise<number | null>((done) => writer.on('exit', done));
    const ingestRow = () =>
      s.execute<string>(
        "return document.querySelector('[role=dialog] [data-task=file-watcher]')?.textContent ?? ''",
      );
    // The library's count of the folder's photos, on the page's clock.
    const counts: { t: number; n: number }[] = [];
    let pictured = false;
    await until(
      'the thousand photos in the library',
      async () => {
        const c = await s.executeAsync<{ t: number; n: number }>(
          `const [root, done] = arguments;
           window.__korvoIpc('db_select', {
             sql: 'SELECT count(*) FROM photos WHERE path > ? AND path < ?',
             params: [root + '/', root + '0'],
           }).then((r) => done({ t: performance.now(), n: r.value[0][0] }));`,
          camera,
        );
        counts.push(c);
        if (!pictured && c.n < 1000 && /\d \/ \d/.test(await ingestRow())) {
          pictured = true;
          await keepScreenshot(s, TEST, 'light', 'activity-ingest');
        }
        return c.n === 1000;
      },
      180_000,
    );
    expect(await written).toBe(0);
    await s.waitFor(shows('All tasks complete'), 30_000);
    const frames = await s.execute<{ t: number; complete: boolean; row: string | null }[]>(
      'window.__stopFrames = true; return window.__frames;',
    );
    // From the moment the window first shows the work, its count (the watcher hands changes
    // over half a second after they happen, and the task drains once a second) until the library
    // has every photo, it shows the work: never "All tasks complete" between two drains. The
    // task's row may show briefly before (the new folder's first, empty drain), and on a busy
    // machine the first photos can come more than a second after it.
    const from = frames.find((f) => /\d \/ [1-9]/.test(f.row ?? ''))?.t ?? Infinity;
    const to = counts.find((c) => c.n === 1000)!.t;
    const during = frames.filter((f) => f.t >= from && f.t <= to);
    expect(during.length).toBeGreaterThan(0);
    expect(during.filter((f) => f.complete || !f.row?.includes('Scanning Photos'))).toEqual([]);
    const shown = during.flatMap((f) => {
      const m = /([\d,]+) \/ ([\d,]+)/.exec(f.row ?? '');
      return m ? [[m[1], m[2]].map((n) => Number(n?.replace(/,/g, ''))) as [number, number]] : [];
    });
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.filter(([done, total]) => done > total || total > 1000)).toEqual([]);
    expect(shown.some(([done]) => done > 0)).toBe(true);
  });
});
