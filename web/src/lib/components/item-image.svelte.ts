import type { FitMode } from '$lib/preferences';

export const FIT_CLASS: Record<FitMode, string> = {
  cover: 'object-cover',
  contain: 'object-contain',
};

/**
 * A mark that belongs to one URL: set with the URL it was made for, it holds only while the
 * URL is the same, so a new picture starts with no failure and nothing loaded.
 */
export class UrlMark {
  #url = $state<string | undefined>();

  set(url: string | undefined): void {
    this.#url = url;
  }

  holds(url: string | undefined): boolean {
    return url !== undefined && this.#url === url;
  }
}
