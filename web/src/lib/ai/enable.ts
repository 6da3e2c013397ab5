/** Turning on-device AI on: the preference first, then the models, off again if that failed. */
import type { ModelManager } from './ModelManager.svelte';

type Prefs = { set(key: 'aiEnabled', value: boolean): void };
type Models = Pick<ModelManager, 'downloadAll' | 'state'>;

export async function enableOnDeviceAi(
  preferences: Prefs,
  models: Models,
  signal?: AbortSignal,
): Promise<void> {
  preferences.set('aiEnabled', true);
  await models.downloadAll(signal);
  if (models.state.status === 'error') preferences.set('aiEnabled', false);
}
