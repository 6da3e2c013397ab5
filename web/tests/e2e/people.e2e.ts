// People in the real program on the e2e model profile: the models come from a loopback hub,
// the analysis finds faces in a connected folder and groups them, and the People page names
// a group and opens it, in both themes.
import { afterAll, describe, expect, it } from 'vitest';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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
  checkTheme,
  keepScreenshot,
  makePhotoFolder,
  scriptDialogs,
  seedPreferences,
} from './equipment';
import { startModelHub, type ModelHub } from '../support/model-hub';

const TEST = 'people';
const PHOTOS = 6;

async function select<T>(app: Running, sql: string): Promise<T[][]> {
  const answer = await ipc(app.session, 'db_select', { sql, params: [] });
  if (!answer.ok) throw new Error(answer.error);
  return answer.value as T[][];
}

const hasText = (text: string) =>
  `return document.body.innerText.includes(${JSON.stringify(text)})`;
const names =
  "return [...document.querySelectorAll('[data-testid=person-name]')].map((n) => n.textContent.trim())";

describe('people found by the analysis', () => {
  let hub: ModelHub | undefined;
  let profile: Profile | undefined;
  let app: Running | undefined;

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
    await hub?.close();
  });

  it('downloads the models from the hub, groups the faces of a folder and names a person', async () => {
    hub = await startModelHub();
    profile = await makeProfile();
    const folder = makePhotoFolder(join(profile.home, 'Pictures', 'Family'), {
      count: PHOTOS,
      subfolder: '',
      video: false,
    });
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    scriptDialogs(profile).answer(folder);
    app = await launch(profile, { env: { KORVO_TEST_SETTINGS: hub.settingsFile } });
    const s = app.session;
    await s.waitFor("return location.pathname === '/home'");

    // Without models the page offers the set-up, which leads to the settings.
    await s.navigate('korvo://localhost/people');
    await s.waitFor(hasText('AI features not set up'));
    await s.click('[data-testid=set-up-ai]');
    await s.waitFor("return location.pathname === '/settings'");
    await s.click('[id="ai-on-device"] button.btn-primary');
    await s.waitFor("return !!document.querySelector('[data-testid=models-ready]')", 60_000);
    expect(hub.requests).toHaveLength(3);

    // Connecting the folder starts the analysis; faces are grouped after each batch.
    await s.navigate('korvo://localhost/browse');
    await s.waitFor(hasText('No folders added yet.'));
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor(
      `return new URL(location.href).searchParams.get('folder') === ${JSON.stringify(folder)}`,
    );
    await until(
      'the analysis of every photo',
      async () => (await select<number>(app!, 'SELECT COUNT(*) FROM photos_ai'))[0]?.[0] === PHOTOS,
      90_000,
    );
    await until(
      'the first groups',
      async () => ((await select<number>(app!, 'SELECT COUNT(*) FROM people'))[0]?.[0] ?? 0) > 0,
      90_000,
    );
    const faces = (await select<number>(app, 'SELECT COUNT(*) FROM faces'))[0]?.[0] ?? 0;
    expect(faces).toBeGreaterThanOrEqual(PHOTOS);

    await s.navigate('korvo://localhost/people');
    await s.waitFor("return document.querySelectorAll('[data-testid=person-cell]').length > 0");
    await s.waitFor('return /needs? identification/.test(document.body.innerText)');
    await checkTheme(s, 'light');
    await keepScreenshot(s, TEST, 'light', 'groups');

    // Naming the first group on its card.
    await s.click('[data-testid=person-name]');
    await s.waitFor("return document.activeElement?.getAttribute('role') === 'combobox'");
    await s.type('[role=combobox]', 'Anna');
    await s.keys('Enter');
    await s.waitFor(`${names}.includes('Anna')`);
    expect(await select(app, 'SELECT name, named FROM people WHERE named = 1')).toEqual([
      ['Anna', 1],
    ]);

    // The group panel lists the group's faces.
    await s.click('[data-testid=person-cell] [data-testid=face-card]');
    await s.waitFor(
      "return /\\d+ faces?/.test(document.querySelector('[data-testid=group-panel]')?.innerText ?? '')",
    );
    await keepScreenshot(s, TEST, 'light', 'panel');
  });

  it('shows the named person in the dark theme', async () => {
    await app?.stop();
    app = undefined;
    const p = profile as Profile;
    const file = join(p.dataDir, 'preferences.json');
    const prefs = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
    writeFileSync(file, JSON.stringify({ ...prefs, theme: 'dark' }));
    app = await launch(p, { env: { KORVO_TEST_SETTINGS: (hub as ModelHub).settingsFile } });
    await app.session.waitFor("return location.pathname !== '/'");
    await app.session.navigate('korvo://localhost/people');
    await app.session.waitFor(`${names}.includes('Anna')`);
    await checkTheme(app.session, 'dark');
    await keepScreenshot(app.session, TEST, 'dark', 'groups');
    await app.session.click('[data-testid=person-cell] [data-testid=face-card]');
    await app.session.waitFor("return !!document.querySelector('[data-testid=group-panel]')");
    await keepScreenshot(app.session, TEST, 'dark', 'panel');
  });
});
