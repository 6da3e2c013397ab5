/** A photo's stored analysis row as far as the tags go: the `tags` column's text, or null. */
export interface PhotoAiInfo {
  tags: string | null;
}

export interface CachedAiInfo {
  tags: string[];
}

/**
 * The photo's stored tags: undefined without an analysis row, an empty list while untagged.
 * Tags text that is not JSON rejects.
 */
export async function getCachedAiInfo(
  path: string,
  queryPhotoAiInfo: (path: string) => Promise<PhotoAiInfo | undefined>,
): Promise<CachedAiInfo | undefined> {
  const info = await queryPhotoAiInfo(path);
  if (!info) return undefined;
  if (info.tags === null || info.tags === '') return { tags: [] };
  return { tags: JSON.parse(info.tags) as string[] };
}
