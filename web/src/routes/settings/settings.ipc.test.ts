// The settings page over the real native side (korvo-ipc): the store plugin behind the
// preferences, the dialog plugin with scripted answers and the data reset itself.
import { existsSync } from 'node:fs';
import { appendFile, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { korvoIpcAvailable, startKorvoIpc, trackCalls, type KorvoIpc } from '$lib/bridge/testing';
import { defaultPreferences, type PreferencesManager } from '$lib/preferences';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { scriptedAi } from '$lib/components/testing/ai-tasks';
import { page } from '$lib/components/testing/page-state.svelte';
import { RESET_MESSAGE, RESET_TITLE } from '$lib/components/settings/danger-zone';
import SettingsPage from './+page.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));
vi.mock('$app/state', () => import('$lib/components/testing/page-state.svelte'));
vi.mock(
  '$lib/components/layout/HeaderBar.svelte',
  () => import('$lib/components/testing/Stub.svelte'),
);

describe.skipIf(!korvoIpcAvailable())('settings page', () => {
  let ipc: KorvoIpc;
  let tmp: string;
  let prefs: PreferencesManager;

  beforeEach(async () => {
    tmp = await mkdtemp(join(tmpdir(), 'korvo-settings-'));
    await writeFile(join(tmp, 'answers'), '');
    ipc = await startKorvoIpc({
      env: {
        KORVO_DIALOG_ANSWERS: join(tmp, 'answers'),
        KORVO_DIALOG_RECORD: join(tmp, 'record'),
      },
    });
    page.url = new URL('http://localhost/settings');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(async () => {
    cleanup();
    vi.restoreAllMocks();
    await ipc.close();
    await rm(tmp, { recursive: true, force: true });
  });

  async function show() {
    render(WithContexts, {
      props: {
        component: SettingsPage,
        tasks: scriptedAi(false).parts,
        onpreferences: (p: PreferencesManager) => (prefs = p),
      },
    });
    await prefs.init();
  }

  const storedFile = () => join(ipc.dataDir, 'preferences.json');
  const stored = async () =>
    existsSync(storedFile()) ? JSON.parse(await readFile(storedFile(), 'utf8')) : undefined;
  const recorded = async () =>
    existsSync(join(tmp, 'record'))
      ? (await readFile(join(tmp, 'record'), 'utf8'))
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
      : [];

  it('"Reset Preferences" leaves exactly the defaults in the store file', async () => {
    await show();
    prefs.update({ theme: 'dark', actionButtonMode: 'text', welcomed: true });
    await vi.waitFor(async () => expect((await stored())?.theme).toBe('dark'));
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Preferences' }));
    await vi.waitFor(async () => expect(await stored()).toEqual(defaultPreferences));
    expect(prefs.prefs).toEqual(defaultPreferences);
    expect(
      screen.getByRole('group', { name: 'Theme' }).querySelector('[aria-pressed="true"]')
        ?.textContent,
    ).toContain('System');
  });

  it('the data reset: a warning box; declined keeps everything, confirmed removes the data and ends', async () => {
    await show();
    await appendFile(join(tmp, 'answers'), 'false\n');
    const calls = trackCalls();
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Korvo Data & Exit' }));
    await vi.waitFor(async () => expect(await recorded()).toHaveLength(1));
    expect((await recorded())[0]).toMatchObject({
      title: RESET_TITLE,
      message: RESET_MESSAGE,
      kind: 'warning',
    });
    expect(RESET_MESSAGE).toContain(
      'not be affected.\n\nThe app will close. This cannot be undone.',
    );
    // Declined: the process goes on and its data stays.
    const stillRunning = await Promise.race([
      ipc.exited.then(() => false),
      calls.settled().then(() => true),
    ]);
    expect(stillRunning).toBe(true);
    expect(existsSync(join(ipc.dataDir, 'korvo.db'))).toBe(true);

    await appendFile(join(tmp, 'answers'), 'true\n');
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Korvo Data & Exit' }));
    expect(await ipc.exited).toBe(0);
    expect(existsSync(ipc.dataDir)).toBe(false);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it('brings the on-device AI card into view when a later navigation adds its fragment', async () => {
    const scrolled: string[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    try {
      await show();
      expect(scrolled).toEqual([]);
      page.url = new URL('http://localhost/settings#ai-on-device');
      flushSync();
      await vi.waitFor(() => expect(scrolled).toEqual(['ai-on-device']));
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });
});
