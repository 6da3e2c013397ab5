import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import type { Component } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '$lib/bridge';
import type { PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import AppearanceSettings from './AppearanceSettings.svelte';
import DangerZoneSettings from './DangerZoneSettings.svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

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
});

// Declining and confirming run against the real dialog plugin and command (the settings page's
// own tests); the native side cannot be made to fail removing the data, so this stands in.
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
