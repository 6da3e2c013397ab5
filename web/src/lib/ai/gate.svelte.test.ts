import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { closeAiGatePrompt, createAiGate, getAiGatePromptOpen } from './gate.svelte';

afterEach(() => closeAiGatePrompt());

function inputs(aiEnabled: boolean, ready: boolean) {
  const state = $state({ aiEnabled, ready });
  return {
    state,
    gate: createAiGate({
      preferences: { get: () => state.aiEnabled },
      models: {
        get isReady() {
          return state.ready;
        },
      },
    }),
  };
}

describe('the AI gate', () => {
  it.each([
    [true, true, true],
    [false, true, false], // turned off: closed even with the models present
    [true, false, false],
    [false, false, false],
  ])('aiEnabled %s, models ready %s: open %s', (aiEnabled, ready, open) => {
    const { gate } = inputs(aiEnabled, ready);
    expect(gate.isReady).toBe(open);
    expect(gate.gate()).toBe(open);
    expect(getAiGatePromptOpen()).toBe(!open);
  });

  it('follows the preference and the models as they change', () => {
    const { state, gate } = inputs(true, false);
    const seen: boolean[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen.push(gate.isReady);
      });
    });
    flushSync();
    state.ready = true;
    flushSync();
    state.aiEnabled = false;
    flushSync();
    stop();
    expect(seen).toEqual([false, true, false]);
  });
});
