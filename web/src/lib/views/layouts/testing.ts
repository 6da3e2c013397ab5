/** Equipment for the layouts' component tests. */
import type { Item } from '$lib/db/photo-columns';

/** jsdom lays nothing out: every observed area reports a size of a 1000 by 800 window. */
export class SizedObserver {
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe(target: Element) {
    this.callback([{ target, contentRect: { width: 1000, height: 800 } } as never], this as never);
  }
  disconnect() {}
  unobserve() {}
}

/** A listed item named `name` in the folder /p. */
export const item = (name: string, isFolder = false): Item => ({
  path: `/p/${name}`,
  filename: name,
  isFolder,
  mimeType: isFolder ? undefined : 'image/jpeg',
});
