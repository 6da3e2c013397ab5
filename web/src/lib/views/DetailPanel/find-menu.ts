/** The entries of the find menu and the search each one starts. */
import type { Item } from '$lib/db/photo-columns';
import type { FaceInfo } from '$lib/faces';
import type { SearchQuery } from '$lib/search/types';

export type FindEntryId = 'duplicates' | 'similar' | 'place' | 'nearby' | 'people';

export interface FindEntry {
  id: FindEntryId;
  label: string;
  /** A text hint, or the download icon of an AI entry while on-device AI is not ready. */
  hint: string | 'download' | undefined;
  enabled: boolean;
  /** Passes the AI gate first. */
  gated: boolean;
}

function hasPlace(item: Item): boolean {
  return item.latitude != null && item.longitude != null;
}

/** The distinct group ids of the faces, in face order. */
export function groupIds(faces: readonly FaceInfo[]): string[] {
  return [...new Set(faces.flatMap((f) => (f.personId ? [f.personId] : [])))];
}

export function findEntries(item: Item, aiReady: boolean, faces: readonly FaceInfo[]): FindEntry[] {
  const aiHint = aiReady ? undefined : 'download';
  const place = hasPlace(item);
  return [
    { id: 'duplicates', label: 'Duplicates', hint: aiHint, enabled: true, gated: true },
    { id: 'similar', label: 'Similar', hint: aiHint, enabled: true, gated: true },
    { id: 'place', label: 'Same Place', hint: '~100m', enabled: place, gated: false },
    { id: 'nearby', label: 'Nearby', hint: '~5km', enabled: place, gated: false },
    {
      id: 'people',
      label: 'Same People',
      hint: aiHint,
      enabled: !aiReady || groupIds(faces).length > 0,
      gated: true,
    },
  ];
}

// String() gives the shortest decimal text that reads back as the same number.
function near(item: Item, metres: number): string {
  return `${String(item.latitude)},${String(item.longitude)},${metres}`;
}

/** The search of an entry, or none (a photo without groups has no people to search for). */
export function findQuery(
  id: FindEntryId,
  item: Item,
  faces: readonly FaceInfo[],
): SearchQuery | undefined {
  switch (id) {
    case 'duplicates':
      return { duplicates: item.path };
    case 'similar':
      return { similar: item.path };
    case 'place':
      return hasPlace(item) ? { near: near(item, 100) } : undefined;
    case 'nearby':
      return hasPlace(item) ? { near: near(item, 5000) } : undefined;
    case 'people': {
      const ids = groupIds(faces);
      return ids.length > 0 ? { personIds: ids } : undefined;
    }
  }
}
