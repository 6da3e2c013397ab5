import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { closeAiGatePrompt, getAiGatePromptOpen, openAiGatePrompt } from '$lib/ai/gate.svelte';
import AiGatePrompt from './AiGatePrompt.svelte';

const goto = vi.hoisted(() => vi.fn(async (url: string, options?: unknown) => void [url, options]));
vi.mock('$app/navigation', () => ({ goto, replaceState: vi.fn() }));

afterEach(() => {
  cleanup();
  closeAiGatePrompt();
  goto.mockClear();
});

function open() {
  openAiGatePrompt();
  render(AiGatePrompt);
}

describe('AiGatePrompt', () => {
  it('explains what is needed', () => {
    open();
    expect(screen.getByRole('heading').textContent).toBe('On-device AI required');
    expect(
      screen.getByText(
        'This feature needs AI models (~411 MB) to be downloaded first. All processing runs entirely on your device.',
      ),
    ).toBeTruthy();
    expect(screen.getByRole('dialog').querySelector('svg.lucide-sparkles')).not.toBeNull();
  });

  it('"Set up AI" closes the prompt and opens the settings at the AI card', async () => {
    open();
    await fireEvent.click(screen.getByRole('button', { name: 'Set up AI' }));
    expect(getAiGatePromptOpen()).toBe(false);
    expect(goto.mock.calls[0]?.[0]).toBe('/settings#ai-on-device');
  });

  it.each([
    ['Not now', () => screen.getByRole('button', { name: 'Not now' }).click()],
    ['the close button', () => screen.getByRole('button', { name: 'Close' }).click()],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('%s closes it without navigating', (_, act) => {
    open();
    act();
    flushSync();
    expect(getAiGatePromptOpen()).toBe(false);
    expect(goto).not.toHaveBeenCalled();
  });
});
