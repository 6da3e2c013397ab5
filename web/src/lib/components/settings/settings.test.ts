import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import type { Component } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '$lib/bridge';
import { defaultPreferences, type PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import SettingsPage from '../../../routes/settings/+page.svelte';
import AppearanceSettings from './AppearanceSettings.svelte';
import DangerZoneSettings from './DangerZoneSettings.svelte';
import { RESET_MESSAGE, RESET_TITLE } from './danger-zone';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));
vi.mock('$app/state', () => ({ page: { url: new URL('http://localhost/settings') } }));
// Both are tested on their own, with the contexts they need.
vi.mock('$lib/components/layout/HeaderBar.svelte', () => import('../testing/Stub.svelte'));
vi.mock('./VisionSettings.svelte', () => import('../testing/Stub.svelte'));

afterEach(() => {
  cleanup();
  setTransport();
});

function show(component: Component) {
  let prefs!: PreferencesManager;
  render(WithContexts, { props: { component, onpreferences: (p) => (prefs = p) } });
  return prefs;
}

const pressed = (group: string) =>
  [...screen.getByRole('group', { name: group }).querySelectorAll('[aria-pressed="true"]')].map(
    (b) => b.textContent?.trim(),
  );

describe('appearance settings', () => {
  it('shows the current theme and button look pressed and sets the chosen one', async () => {
    const prefs = show(AppearanceSettings);
    expect(pressed('Theme')).toEqual(['System']);
    expect(pressed('Action buttons')).toEqual(['Both']);
    await fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Icons' }));
    expect(prefs.get('theme')).toBe('dark');
    expect(prefs.get('actionButtonMode')).toBe('icon');
    expect(pressed('Theme')).toEqual(['Dark']);
    expect(pressed('Action buttons')).toEqual(['Icons']);
  });

  it('"Reset Preferences" leaves exactly the defaults', async () => {
    const prefs = show(SettingsPage);
    prefs.update({ theme: 'light', actionButtonMode: 'text', welcomed: true, aiEnabled: true });
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Preferences' }));
    await waitFor(() => expect(prefs.prefs).toEqual(defaultPreferences));
    expect(pressed('Theme')).toEqual(['System']);
  });
});

describe('danger zone', () => {
  function answering(yes: boolean, reset: () => Promise<unknown>) {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    setTransport(async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:dialog|ask') return yes;
      if (cmd === 'reset_app_data') return reset();
      throw `unexpected ${cmd}`;
    });
    return calls;
  }

  it('asks with a warning and does nothing when declined', async () => {
    const calls = answering(false, async () => null);
    show(DangerZoneSettings);
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Korvo Data & Exit' }));
    await waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0]).toEqual({
      cmd: 'plugin:dialog|ask',
      args: { message: RESET_MESSAGE, title: RESET_TITLE, kind: 'warning' },
    });
    expect(RESET_MESSAGE).toContain(
      'not be affected.\n\nThe app will close. This cannot be undone.',
    );
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:dialog|ask']);
  });

  it('calls the reset on confirmation without waiting for a reply', async () => {
    const calls = answering(true, () => new Promise(() => {}));
    const error = vi.spyOn(toast, 'error');
    show(DangerZoneSettings);
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Korvo Data & Exit' }));
    await waitFor(() => expect(calls.map((c) => c.cmd)).toContain('reset_app_data'));
    expect(error).not.toHaveBeenCalled();
    error.mockRestore();
  });

  it('shows a failed reset as an error toast with its text', async () => {
    answering(true, async () => Promise.reject('could not remove the data directory'));
    const error = vi.spyOn(toast, 'error');
    show(DangerZoneSettings);
    await fireEvent.click(screen.getByRole('button', { name: 'Reset Korvo Data & Exit' }));
    await waitFor(() => expect(error).toHaveBeenCalled());
    expect(String(error.mock.calls[0]![0])).toContain('could not remove the data directory');
    error.mockRestore();
  });
});
