/** A parsed search as a list of items: duplicates, else similar photos, else the filter search. */
import { ITEMS_MAX } from '$lib/app/config';
import { query } from '$lib/db/client';
import { mapPhotoRow, PHOTO_COLUMNS, type PhotoRowRaw } from '$lib/db/photo-columns';
import { buildSearchQuery } from '$lib/search/query';
import { findDuplicates, findSimilar } from '$lib/search/semantic';
import type { SearchQuery } from '$lib/search/types';
import { cutToLimit } from './browse-query';
import type { QueryResult } from './types';

export async function executeSearch(q: SearchQuery): Promise<QueryResult> {
  if (q.duplicates) {
    return { items: await findDuplicates(q.duplicates, q.scope, q.sort), incomplete: false };
  }
  if (q.similar) {
    return {
      items: await findSimilar(q.similar, { scope: q.scope, sort: q.sort }),
      incomplete: false,
    };
  }
  const { sql, params } = buildSearchQuery(q, ITEMS_MAX + 1);
  const rows = await query<PhotoRowRaw>(sql, params, PHOTO_COLUMNS);
  return cutToLimit(rows.map(mapPhotoRow));
}
