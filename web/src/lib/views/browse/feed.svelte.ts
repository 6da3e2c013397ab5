/** Feeding the browse page's Source from its address. */
import { untrack } from 'svelte';
import type { Selection } from '$lib/items/Selection.svelte';
import type { Source } from '$lib/items/Source.svelte';
import { queryFolder } from '$lib/items/browse-query';
import { executeSearch } from '$lib/items/search-query';
import { isEmptyQuery } from '$lib/search/types';
import { isSearchMode, parsedQuery, type BrowseRoute } from './route';

export interface FeedQueries {
  folder: typeof queryFolder;
  search: typeof executeSearch;
}

const LIBRARY: FeedQueries = { folder: queryFolder, search: executeSearch };

const NOTHING = async () => ({ items: [], incomplete: false });

/**
 * On every change of the route: a search sets the Source's query and keeps the selection; one
 * that searches nothing (no value, or text that does not parse) finds nothing, so no earlier
 * result stands under its header. A folder view clears the selection when the folder differs
 * from the last folder view's, and lists the folder. Each query is keyed by what it shows, so
 * that the item in the address changing is the same list.
 */
export function feedSource(
  route: () => BrowseRoute,
  source: Pick<Source, 'setQuery'>,
  selection: Pick<Selection, 'clear'>,
  queries: FeedQueries = LIBRARY,
): void {
  let previousLocation: string | undefined;
  $effect(() => {
    const { folder, q, scope } = route();
    untrack(() => {
      if (isSearchMode({ q })) {
        const record = parsedQuery(q);
        if (scope) record.scope = scope;
        const key = `search:${scope ?? ''}:${q}`;
        source.setQuery(isEmptyQuery(record) ? NOTHING : () => queries.search(record), key);
        return;
      }
      const location = folder ?? '';
      if (location !== previousLocation) selection.clear();
      previousLocation = location;
      if (folder) source.setQuery(() => queries.folder(folder), `folder:${folder}`);
    });
  });
}
