/**
 * Equipment for the page tests: generated photo folders, seeded preferences, the theme check,
 * screenshots kept by test and theme, a recording stand-in for the system's default
 * applications, and the scripted dialogs with their record.
 */
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Profile } from './harness';
import type { Session } from './webdriver';

const here = dirname(fileURLToPath(import.meta.url));

export function photoTool(): string {
  return process.env.KORVO_MAKE_PHOTOS || resolve(here, '../../../native/build/korvo-make-photos');
}

export interface PhotoFolderOptions {
  /** Photos at the top (every other one with a GPS position). */
  count?: number;
  /** A subfolder and its photos; none when the name is empty. */
  subfolder?: string;
  subfolderCount?: number;
  /** A short video beside the photos (by ffmpeg). */
  video?: boolean;
  size?: string;
}

/** Writes a folder of photos with EXIF and GPS, a subfolder and a video; returns its path. */
export function makePhotoFolder(folder: string, options: PhotoFolderOptions = {}): string {
  const { count = 6, subfolder = 'Trip', subfolderCount = 2, video = true } = options;
  const size = options.size ?? '320x240';
  execFileSync(photoTool(), [folder, '--count', String(count), '--size', size]);
  if (subfolder)
    execFileSync(photoTool(), [
      join(folder, subfolder),
      '--count',
      String(subfolderCount),
      '--prefix',
      'TRIP_',
      '--gps',
      'all',
      '--start',
      '2023-07-01',
      '--size',
      size,
    ]);
  if (video)
    execFileSync('ffmpeg', [
      '-nostdin',
      '-loglevel',
      'error',
      '-f',
      'lavfi',
      '-i',
      'testsrc=duration=1:size=160x120:rate=10',
      '-pix_fmt',
      'yuv420p',
      join(folder, 'clip.mp4'),
    ]);
  return folder;
}

/**
 * A 200-megapixel phone photo (16320 x 12240 HEIC), made once by scripts/large-heic and kept
 * under deps/; its path. The first call may take a minute or more.
 */
export function largePhonePhoto(): string {
  const script = resolve(here, '../../../scripts/large-heic');
  return execFileSync(script, [], { encoding: 'utf8', timeout: 600_000 }).trim();
}

/** Writes preferences the program finds at its first start. */
export function seedPreferences(profile: Profile, prefs: Record<string, unknown>): void {
  mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(profile.dataDir, 'preferences.json'), JSON.stringify(prefs));
}

/**
 * Makes a recording handler the default application for web pages, pictures, videos and
 * folders of this profile's desktop; `opened` lists what it was asked to open, in order.
 */
export function recordOpener(profile: Profile): { opened(): string[] } {
  const share = join(profile.root, 'share');
  const record = join(profile.root, 'opened.txt');
  const handler = join(profile.root, 'handler.sh');
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(handler, 0o755);
  const types = [
    'x-scheme-handler/https',
    'x-scheme-handler/http',
    'image/jpeg',
    'video/mp4',
    'inode/directory',
  ];
  mkdirSync(join(share, 'applications'), { recursive: true });
  writeFileSync(
    join(share, 'applications', 'korvo-test-handler.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test handler\nExec=${handler} %u\n` +
      `MimeType=${types.join(';')};\nNoDisplay=true\n`,
  );
  const config = profile.env.XDG_CONFIG_HOME as string;
  mkdirSync(config, { recursive: true });
  writeFileSync(
    join(config, 'mimeapps.list'),
    `[Default Applications]\n${types.map((t) => `${t}=korvo-test-handler.desktop`).join('\n')}\n`,
  );
  Object.assign(profile.env, {
    XDG_DATA_DIRS: `${share}:/usr/share`,
    XDG_CONFIG_DIRS: config,
    XDG_CURRENT_DESKTOP: 'korvo-test',
  });
  return {
    opened: () =>
      existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : [],
  };
}

export interface DialogRecord {
  dialog: string;
  title: string;
  message: string;
  kind: string;
  /** The folder the folder chooser opens in. */
  folder?: string;
}

/**
 * The dialogs' scripted answers (appended while the program runs; the n-th dialog takes the
 * n-th answer) and the record of what each dialog showed.
 */
export function scriptDialogs(profile: Profile): {
  answer(value: unknown): void;
  recorded(): DialogRecord[];
} {
  const answers = join(profile.root, 'dialog-answers.jsonl');
  const record = join(profile.root, 'dialogs.jsonl');
  writeFileSync(answers, '');
  Object.assign(profile.env, { KORVO_DIALOG_ANSWERS: answers, KORVO_DIALOG_RECORD: record });
  return {
    answer: (value) => writeFileSync(answers, `${JSON.stringify(value)}\n`, { flag: 'a' }),
    recorded: () =>
      existsSync(record)
        ? readFileSync(record, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((l) => JSON.parse(l) as DialogRecord)
        : [],
  };
}

export type Theme = 'light' | 'dark';

/**
 * The page carries the theme, and its text stands out from its background: the contrast
 * ratio of the body's colours, rendered to pixels so that any colour syntax is read.
 */
export async function checkTheme(session: Session, theme: Theme): Promise<number> {
  const found = await session.waitFor<{ theme: string; ratio: number; bgLum: number }>(
    `const theme = document.documentElement.getAttribute('data-theme');
     if (!theme) return null;
     const style = getComputedStyle(document.body);
     const canvas = document.createElement('canvas');
     canvas.width = canvas.height = 1;
     const ctx = canvas.getContext('2d');
     const rgb = (color) => {
       ctx.clearRect(0, 0, 1, 1);
       ctx.fillStyle = '#000';
       ctx.fillStyle = color;
       ctx.fillRect(0, 0, 1, 1);
       return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
     };
     let bg = style.backgroundColor;
     if (bg === 'rgba(0, 0, 0, 0)' || bg === 'transparent')
       bg = getComputedStyle(document.documentElement).backgroundColor;
     const lum = (c) => {
       const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
       return 0.2126 * r + 0.7152 * g + 0.0722 * b;
     };
     const a = lum(rgb(style.color)), b = lum(rgb(bg));
     return { theme, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), bgLum: b };`,
  );
  if (found.theme !== theme)
    throw new Error(`the page shows the ${found.theme} theme, not ${theme}`);
  if (found.ratio < 4.5) throw new Error(`text contrast ${found.ratio.toFixed(2)} is below 4.5`);
  const dark = found.bgLum < 0.2;
  if (dark !== (theme === 'dark')) throw new Error(`the background does not look ${theme}`);
  return found.ratio;
}

export const SCREENSHOTS = resolve(here, 'screenshots');

/** The public test pictures that the set-up takes from two source archives (heif/, pillow/). */
export const TEST_IMAGES = resolve(here, '../../../deps/test-images');

/**
 * Keeps a screenshot of the program's window as screenshots/<test>/<theme>-<name>.png and
 * returns its path. The driver's own screenshot never answers under a bare X server, so the
 * window's area is grabbed from the display, once the page has drawn its last change and the
 * display shows it.
 */
export async function keepScreenshot(
  session: Session,
  test: string,
  theme: Theme,
  name: string,
): Promise<string> {
  const folder = join(SCREENSHOTS, test);
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `${theme}-${name}.png`);
  await nextFrames(session);
  const rect = await session.windowRect();
  writeFileSync(
    path,
    steadyPicture(() => grabPicture(rect)),
  );
  return path;
}

/** Resolves once the page has drawn two more frames: what it last changed is on its way out. */
export async function nextFrames(session: Session): Promise<void> {
  await session.executeAsync(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
}

/**
 * Takes pictures until two in a row are the same, so the display has caught up with the page;
 * a picture that keeps changing (a spinner) is taken as it is after a few tries.
 */
export function steadyPicture(grab: () => Buffer, tries = 8): Buffer {
  let last = grab();
  for (let i = 1; i < tries; i++) {
    const next = grab();
    if (next.equals(last)) return next;
    last = next;
  }
  return last;
}

/**
 * Writes a picture of the window at `rect` (as WebDriver gave it) from the display itself, so it
 * works when no session can reach the page.
 */
export function grabWindow(rect: WindowRect, path: string): void {
  writeFileSync(path, grabPicture(rect));
}

type WindowRect = { x: number; y: number; width: number; height: number };

/** A PNG of the window at `rect`, from the display. */
function grabPicture(rect: WindowRect): Buffer {
  // The rectangle leaves out the title bar that the window draws above it.
  const TITLE_BAR = 46;
  const display = process.env.DISPLAY;
  if (!display) throw new Error('no display to take a screenshot from');
  return execFileSync(
    'ffmpeg',
    [
      '-nostdin',
      '-loglevel',
      'error',
      '-f',
      'x11grab',
      '-video_size',
      `${rect.width}x${rect.height + TITLE_BAR}`,
      '-i',
      `${display}+${Math.max(0, rect.x)},${Math.max(0, rect.y)}`,
      '-frames:v',
      '1',
      '-f',
      'image2pipe',
      '-c:v',
      'png',
      '-',
    ],
    { maxBuffer: 64 * 1024 * 1024 },
  );
}

/**
 * Right-clicks the display at (x, y) as a mouse would, through the X server's test extension:
 * WebDriver's own clicks go to the page, past the window's handling of a right click.
 */
export function rightClickAt(x: number, y: number): void {
  execFileSync('python3', [
    '-c',
    `import ctypes, sys
x11 = ctypes.CDLL('libX11.so.6'); xtst = ctypes.CDLL('libXtst.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x11.XOpenDisplay(None))
if not d: sys.exit('no display')
xtst.XTestFakeMotionEvent(d, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
xtst.XTestFakeButtonEvent(d, 3, 1, 0)
xtst.XTestFakeButtonEvent(d, 3, 0, 0)
x11.XSync(d, 0)
x11.XCloseDisplay(d)`,
    String(Math.round(x)),
    String(Math.round(y)),
  ]);
}

/** Clicks the button (or link) whose text is exactly this once it is there and enabled. */
export async function press(s: Session, text: string): Promise<void> {
  await s.waitFor(
    `const el = [...document.querySelectorAll('button, a')].find(
       (b) => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled);
     if (!el) return null;
     el.click();
     return true;`,
  );
}
