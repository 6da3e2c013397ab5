/** The tags of the photo a view shows, re-read as the analysis task makes progress. */
import { untrack } from 'svelte';
import { createLatestGuard } from '$lib/navigation/latest';
import type { CachedAiInfo } from '$lib/tasks';

export interface PhotoTagsInputs {
  path: () => string;
  /** Changes whenever the analysis task's processed count does. */
  processed: () => number;
  read: (path: string) => Promise<CachedAiInfo | undefined>;
}

export class PhotoTags {
  // Held with the path they belong to, so a new path shows none at once while a count change
  // keeps them.
  #tags = $state.raw<{ path: string; names: string[] }>();
  readonly #inputs: PhotoTagsInputs;
  readonly #latest = createLatestGuard();

  constructor(inputs: PhotoTagsInputs) {
    this.#inputs = inputs;
    $effect(() => {
      const path = inputs.path();
      void inputs.processed();
      untrack(() => void this.#load(path));
    });
  }

  get names(): string[] {
    const tags = this.#tags;
    return tags && tags.path === this.#inputs.path() ? tags.names : [];
  }

  async #load(path: string): Promise<void> {
    const current = this.#latest.begin();
    try {
      const info = await this.#inputs.read(path);
      // Only the newest read applies, and only while its photo is still shown; a photo without
      // an analysis row keeps what it showed.
      if (!current() || path !== this.#inputs.path() || !info) return;
      this.#tags = { path, names: info.tags };
    } catch (e) {
      console.warn(`[tags] could not read the tags of ${path}:`, e);
    }
  }
}
