import { afterEach, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { existsSync } from 'node:fs';
import {
  alive,
  ipc,
  launch,
  launchLog,
  makeProfile,
  processFamily,
  removeProfile,
  until,
  type Profile,
  type Running,
} from './harness';
import { keepScreenshot, scriptDialogs } from './equipment';

const path = "return location.pathname + ' ' + history.length";
const headingText = "return document.querySelector('h1')?.textContent?.trim() ?? ''";

describe('start-up', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;

  afterEach(async () => {
    await app?.stop();
    app = undefined;
    if (profile) await removeProfile(profile);
    profile = undefined;
  });

  it('sends a first run to the welcome page, replacing the entry page', async () => {
    profile = await makeProfile();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    // Replaced, not added: "/" never stays in the history.
    expect(await app.session.execute(path)).toBe('/welcome 1');
    // The library was created before the first page was chosen.
    const applied = await ipc(app.session, 'db_select', {
      sql: 'SELECT id, name FROM _migrations',
      params: [],
    });
    expect(applied).toEqual({ ok: true, value: [[1, '001-initial']] });
    // This build has no update endpoint: the check fails without telling the user. The page
    // has its answer once the program has said so and a later call has come back.
    const running = app;
    await until('the update check', () =>
      launchLog(running).includes('no update check: the updater is not configured'),
    );
    await ipc(app.session, 'db_select', { sql: 'SELECT 1', params: [] });
    expect(
      await app.session.execute('return document.querySelector(\'[aria-label="Notifications"]\')'),
    ).toBeNull();
  });

  it('sends a returning user without a recent folder home', async () => {
    profile = await makeProfile();
    await mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
    await writeFile(join(profile.dataDir, 'preferences.json'), JSON.stringify({ welcomed: true }));
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/home'");
    expect(await app.session.execute(path)).toBe('/home 1');
  });

  it('starts on the defaults when the preferences file cannot be read', async () => {
    profile = await makeProfile();
    await mkdir(join(profile.dataDir, 'preferences.json'), { recursive: true, mode: 0o700 });
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    expect(await app.session.execute('return document.body.innerText')).not.toContain(
      'Failed to start',
    );
  });

  it('shows the error page for an unknown route, with a way back', async () => {
    profile = await makeProfile();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    await app.session.navigate('korvo://localhost/no-such-page');
    expect(await app.session.waitFor(headingText)).toBe('Page not found');
    expect(await app.session.execute('return document.body.innerText')).toContain('app/not_found');
    // Nested unknown paths load the same scripts from the root, so the router can say so too.
    for (const nested of ['/no/such/nested/page', '/people/unknown']) {
      await app.session.navigate(`korvo://localhost${nested}`);
      await app.session.waitFor(`return location.pathname === '${nested}'`);
      expect(await app.session.waitFor(headingText)).toBe('Page not found');
    }
    await app.session.execute(
      "[...document.querySelectorAll('a')].find((a) => a.textContent.trim() === 'Back to Korvo').click();",
    );
    await app.session.waitFor("return location.pathname === '/welcome'");
  });

  it('shows the failure page with the error when the database cannot be migrated', async () => {
    profile = await makeProfile();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    // A record table of another shape: the migration runner cannot read what was applied.
    const broken = await ipc(app.session, 'db_execute_batch', {
      sql: 'DROP TABLE IF EXISTS _migrations; CREATE TABLE _migrations (x TEXT);',
    });
    expect(broken).toEqual({ ok: true, value: null });
    await app.stop();

    app = await launch(profile);
    expect(await app.session.waitFor(headingText)).toBe('Failed to start Korvo');
    const page = await app.session.execute<{ text: string; details: string; path: string }>(
      `return {
        text: document.body.innerText,
        details: document.querySelector('pre')?.textContent ?? '',
        path: location.pathname,
      };`,
    );
    expect(page.text).toContain('An unexpected error occurred during initialization.');
    expect(page.details).toContain('no such column: id');
    // Nothing else of the application: no redirect happened.
    expect(page.path).toBe('/index.html');
  });

  it('keeps the schema out of the page’s reach, so the next start still opens', async () => {
    profile = await makeProfile();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    for (const sql of [
      'PRAGMA writable_schema=ON',
      "UPDATE sqlite_master SET sql = 'CREATE TABLE' WHERE name = '_migrations'",
    ]) {
      const refused = await ipc(app.session, 'db_execute_batch', { sql });
      expect(refused.ok).toBe(false);
    }
    await app.stop();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
  });

  it('says what to fix for a library it may not write, and keeps the reset folded away', async () => {
    profile = await makeProfile();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    await app.stop();
    const library = join(profile.dataDir, 'korvo.db');
    const before = await readFile(library);
    // Root writes any file whatever its mode; the immutable flag stops even root.
    const asRoot = process.getuid?.() === 0;
    if (asRoot) execFileSync('chattr', ['+i', library]);
    else await chmod(library, 0o444);
    try {
      app = await launch(profile);
      expect(await app.session.waitFor(headingText)).toBe('Failed to start Korvo');
      const page = await app.session.execute<{ text: string; details: string; folded: boolean }>(
        `const reset = [...document.querySelectorAll('button')]
           .find((b) => b.textContent.trim() === 'Reset Korvo Data & Exit');
         return {
           text: document.body.innerText,
           details: document.querySelector('pre')?.textContent ?? '',
           folded: !!reset && !reset.closest('details').open,
         };`,
      );
      expect(page.details).toBe(
        `Database init failed: Failed to open database: the library file is read-only: ${library}`,
      );
      expect(page.text).toContain(`The library file may not be written: ${library}`);
      expect(page.text).toContain(`chmod u+rw "${library}"`);
      expect(page.folded).toBe(true);
      for (const theme of ['light', 'dark'] as const) {
        await app.session.execute(
          'document.documentElement.setAttribute("data-theme", arguments[0])',
          theme,
        );
        await keepScreenshot(app.session, 'startup', theme, 'read-only-library');
      }
      await app.stop();
    } finally {
      if (asRoot) execFileSync('chattr', ['-i', library]);
      else await chmod(library, 0o644);
    }
    expect(await readFile(library)).toEqual(before);
    // With its permission back, the same library opens.
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
  });

  it('shows a library that cannot be opened on the failure page, whose reset starts afresh', async () => {
    profile = await makeProfile();
    const dialogs = scriptDialogs(profile);
    await mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
    await writeFile(join(profile.dataDir, 'korvo.db'), 'x'.repeat(4096));
    app = await launch(profile);
    expect(await app.session.waitFor(headingText)).toBe('Failed to start Korvo');
    const details = await app.session.execute<string>(
      "return document.querySelector('pre')?.textContent ?? ''",
    );
    expect(details).toContain(
      'Database init failed: Failed to set pragmas: file is not a database',
    );
    for (const theme of ['light', 'dark'] as const) {
      await app.session.execute(
        'document.documentElement.setAttribute("data-theme", arguments[0])',
        theme,
      );
      await keepScreenshot(app.session, 'startup', theme, 'library-failure');
    }

    dialogs.answer(true);
    // The web view's helpers too: their storage writes into the data folder on its own schedule,
    // so a folder that outlives the reset shows up once they have ended.
    const family = processFamily(await app.programPids());
    await app.session.execute(
      "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Reset Korvo Data & Exit').click();",
    );
    await until('the program and its helpers to end', () => !family.some(alive));
    expect(existsSync(profile.dataDir)).toBe(false);
    expect(dialogs.recorded().map((d) => d.title)).toEqual(['Reset Korvo Data']);
    await app.stop().catch(() => undefined);

    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
  });
});
