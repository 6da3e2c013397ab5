/** The addresses the layout buttons go to. */
import { DEFAULT_LAYOUT, type LayoutId } from '$lib/navigation/url';

export const RENAME_PATH = '/browse/rename';

function withQuery(path: string, params: URLSearchParams): string {
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

/** The browse address of `search` in another layout; the grid is the absence of `layout`. */
export function layoutHref(search: string, layout: LayoutId): string {
  const params = new URLSearchParams(search);
  if (layout === DEFAULT_LAYOUT) params.delete('layout');
  else params.set('layout', layout);
  return withQuery('/browse', params);
}

/** The rename page for the same view, without a layout. */
export function renameHref(search: string): string {
  const params = new URLSearchParams(search);
  params.delete('layout');
  return withQuery(RENAME_PATH, params);
}
