/** What the browse page's content area shows, by the Source's state: the first that applies. */
export type ContentState = 'error' | 'loading' | 'empty' | 'items';

export function contentState(source: {
  readonly error?: unknown;
  readonly loading: boolean;
  readonly items: readonly unknown[];
}): ContentState {
  if (source.error) return 'error';
  if (source.items.length === 0) return source.loading ? 'loading' : 'empty';
  return 'items';
}
