/**
 * The AI gate: whether a view may use on-device AI now, and the application-wide set-up
 * prompt shown when it may not.
 */
import { usePreferences } from '$lib/preferences';
import { useTasks } from '$lib/tasks';

let promptOpen = $state(false);

export function getAiGatePromptOpen(): boolean {
  return promptOpen;
}

export function openAiGatePrompt(): void {
  promptOpen = true;
}

export function closeAiGatePrompt(): void {
  promptOpen = false;
}

export interface AiGate {
  /** On-device AI is on and the models are ready (reactive). */
  readonly isReady: boolean;
  /** True when ready; otherwise opens the set-up prompt and answers false. */
  gate(): boolean;
}

interface GateInputs {
  preferences: { get(key: 'aiEnabled'): boolean };
  models: { readonly isReady: boolean };
}

export function createAiGate({ preferences, models }: GateInputs): AiGate {
  const ready = () => preferences.get('aiEnabled') && models.isReady;
  return {
    get isReady() {
      return ready();
    },
    gate() {
      if (ready()) return true;
      openAiGatePrompt();
      return false;
    },
  };
}

/** The gate for a component; call it while the component is being initialised. */
export function useAiGate(): AiGate {
  return createAiGate({ preferences: usePreferences(), models: useTasks().modelManager });
}
