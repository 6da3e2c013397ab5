/** What the browse shell reads from its address. */
import { parse } from '$lib/search/parser';
import type { SearchQuery } from '$lib/search/types';

export interface BrowseRoute {
  folder?: string;
  q?: string;
  scope?: string;
  item?: string;
}

export function readRoute(params: URLSearchParams): BrowseRoute {
  const get = (name: string) => params.get(name) ?? undefined;
  return { folder: get('folder'), q: get('q'), scope: get('scope'), item: get('item') };
}

/** Search mode: a `q` that is present and not empty. */
export function isSearchMode(route: BrowseRoute): boolean {
  return route.q !== undefined && route.q !== '';
}

/** The current search scope: the `scope` in search mode, the folder in folder mode. */
export function currentScope(route: BrowseRoute): string | undefined {
  return (isSearchMode(route) ? route.scope : route.folder) || undefined;
}

/** The record of a `q`; one that does not parse counts as the empty record. */
export function parsedQuery(q: string | undefined): SearchQuery {
  if (!q) return {};
  const parsed = parse(q);
  return parsed.ok ? parsed.value : {};
}
