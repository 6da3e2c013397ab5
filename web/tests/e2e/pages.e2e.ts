import { afterAll, describe, expect, it } from 'vitest';
import { launch, makeProfile, removeProfile, type Profile, type Running } from './harness';
import { checkTheme, keepScreenshot, press, seedPreferences, type Theme } from './equipment';
import type { Session } from './webdriver';

const TEST = 'pages';
const onPage = (path: string) => `return location.pathname === ${JSON.stringify(path)}`;
const shows = (text: string) => `return document.body.innerText.includes(${JSON.stringify(text)})`;

// What each page must show, checked in both themes.
const PAGES: [path: string, texts: string[]][] = [
  ['/home', ['Korvo', 'Your AI Photo Organizer', 'Connect a photo folder to get started']],
  ['/settings', ['Appearance', 'Theme', 'Action buttons', 'On-device AI', 'Danger Zone']],
  ['/help', ['Search', 'type:image', 'Keyboard Shortcuts', 'Ctrl+K', 'About Korvo']],
  ['/whats-new', ["What's New", 'Show bug and performance fixes']],
];

describe('the pages of their own', () => {
  let profile: Profile;
  let app: Running | undefined;

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  async function visitPages(s: Session, theme: Theme) {
    for (const [path, texts] of PAGES) {
      await s.navigate(`korvo://localhost${path}`);
      await s.waitFor(onPage(path));
      for (const text of texts) await s.waitFor(shows(text));
      if (path === '/whats-new')
        await s.waitFor("return !document.body.innerText.includes('Loading...')");
      await checkTheme(s, theme);
      await keepScreenshot(s, TEST, theme, path.slice(1));
    }
  }

  it('a first start walks through the welcome, then every page shows in both themes', async () => {
    profile = await makeProfile();
    seedPreferences(profile, { theme: 'light' });
    app = await launch(profile);
    const s = app.session;

    // Not yet welcomed: the first start lands on the welcome page.
    await s.waitFor(onPage('/welcome'));
    await s.waitFor(shows('Get Started'));
    for (const text of ['Korvo', 'Your AI Photo Organizer', 'Powerful search', 'Non-destructive'])
      expect(await s.execute(shows(text))).toBe(true);
    expect(await s.execute('return document.querySelector(\'img[alt="Korvo logo"]\')?.width')).toBe(
      128,
    );
    await checkTheme(s, 'light');
    await keepScreenshot(s, TEST, 'light', 'welcome-1');
    await press(s, 'Get Started');
    await s.waitFor(shows('Recognize Faces & Find Duplicates'));
    expect(await s.execute(shows('MB one-time download'))).toBe(true);
    expect(await s.execute(shows('You can always change this in Settings.'))).toBe(true);
    await s.waitFor(shows('Enable & Download'));
    await keepScreenshot(s, TEST, 'light', 'welcome-2');
    await press(s, 'Skip & Finish');
    await s.waitFor(onPage('/home'));

    await visitPages(s, 'light');

    // The help page's link reaches the settings card by a client-side navigation.
    await s.navigate('korvo://localhost/help');
    await press(s, 'on-device AI');
    await s.waitFor("return location.pathname + location.hash === '/settings#ai-on-device'");
    await s.waitFor(
      `const card = document.getElementById('ai-on-device');
       if (!card) return null;
       const top = card.getBoundingClientRect().top;
       return top >= 0 && top < innerHeight / 2 ? true : null;`,
    );

    // The theme chosen in settings restyles the pages, and is kept for the next start.
    await press(s, 'Dark');
    await checkTheme(s, 'dark');
    await s.navigate('korvo://localhost/welcome');
    await s.waitFor(shows('Get Started'));
    await checkTheme(s, 'dark');
    await keepScreenshot(s, TEST, 'dark', 'welcome-1');
    await press(s, 'Get Started');
    await s.waitFor(shows('Skip & Finish'));
    await keepScreenshot(s, TEST, 'dark', 'welcome-2');
    await visitPages(s, 'dark');

    await app.stop();
    app = await launch(profile);
    // Welcomed now: the start goes home, still dark.
    await app.session.waitFor(onPage('/home'));
    await checkTheme(app.session, 'dark');
  });
});
