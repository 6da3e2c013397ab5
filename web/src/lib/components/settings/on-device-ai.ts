/** Turning on-device AI off for good: the models and every analysis result gone. */
import type { ModelManager } from '$lib/ai/ModelManager.svelte';
import { clearOnDeviceAiData } from '$lib/ai/results';
import { confirm } from '$lib/platform/dialog';
import type { PreferencesManager } from '$lib/preferences';
import { toast } from '$lib/toast';

export const DELETE_TITLE = 'Delete models and clear results';
export const DELETE_TEXT =
  "This will delete the downloaded AI models and remove all face recognition and similarity data. You'll need to re-download and re-process your photos to use these features again.";

type Prefs = Pick<PreferencesManager, 'set'>;
type Models = Pick<ModelManager, 'deleteModels'>;

export interface DeleteSteps {
  /** Resolves once the analysis stopped by turning AI off has nothing in flight any more. */
  analysisSettled: () => Promise<void>;
  clear?: () => Promise<void>;
}

/**
 * After the user's confirmation: off, wait for the analysis to settle (so no result of a job
 * still running comes back), clear every result, then delete the models. A failed clear ends
 * it with an error toast, the models kept.
 */
export async function deleteOnDeviceAi(
  preferences: Prefs,
  models: Models,
  steps: DeleteSteps,
): Promise<void> {
  let confirmed: boolean;
  try {
    confirmed = await confirm(DELETE_TEXT, { title: DELETE_TITLE, kind: 'warning' });
  } catch (e) {
    console.error('[ModelManager] the confirmation could not be shown:', e);
    return;
  }
  if (!confirmed) return;
  preferences.set('aiEnabled', false);
  await steps.analysisSettled();
  try {
    await (steps.clear ?? clearOnDeviceAiData)();
  } catch (e) {
    console.error('[ModelManager] clearing the analysis results failed:', e);
    toast.error('Failed to clear on-device AI data');
    return;
  }
  await models.deleteModels();
}
