/** Share: uploads the file itself and copies its public link to the clipboard. */
import { Result, type App } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import { mimeFromExtension } from '$lib/items/mime-map';
import { writeText } from '$lib/platform/clipboard';
import { readFile, stat } from '$lib/platform/fs-plugin';
import { uploadToR2 } from './upload';

export interface ShareResult {
  /** The public URL now on the clipboard. */
  url: string;
  /** Uploaded objects expire (a rule of the bucket). */
  expires: true;
}

/** The type sent with the file: the item's own, else its extension's, else a generic one. */
export function shareContentType(item: Pick<Item, 'filename' | 'mimeType'>): string {
  return item.mimeType || mimeFromExtension(item.filename) || 'application/octet-stream';
}

/**
 * Only the upload's failures come back as error results; reading the file or writing the
 * clipboard rejects instead. A file above the upload limit is refused from its size, unread.
 */
export async function shareLink(item: Item): Promise<Result<ShareResult, App.Error>> {
  const { size } = await stat(item.path);
  const uploaded = await uploadToR2(
    { size, read: () => readFile(item.path) },
    item.filename,
    shareContentType(item),
  );
  if (!uploaded.ok) return uploaded;
  await writeText(uploaded.value.publicUrl);
  return Result.ok({ url: uploaded.value.publicUrl, expires: true });
}
