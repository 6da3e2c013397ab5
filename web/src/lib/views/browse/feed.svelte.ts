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

/**
 * On every change of the route: a search sets the Source's query unless it is empty (the list
 * then stays as it was) and keeps the selection; a folder view clears the selection when the
 * folder differs from the last folder view's, and lists the folder.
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
        if (!isEmptyQuery(record)) source.setQuery(() => queries.search(record));
        return;
      }
      const location = folder ?? '';
      if (location !== previousLocation) selection.clear();
      previousLocation = location;
      if (folder) source.setQuery(() => queries.folder(folder));
    });
  });
}
