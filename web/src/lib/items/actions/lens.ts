/** Lens: uploads the photo's 512-pixel JPEG rendition and opens a web image search on it. */
import { Result, type App } from '@korvo/core';
import { resizeToBytes } from '$lib/bridge';
import { LENS_BASE_URL } from '$lib/app/env';
import type { Item } from '$lib/db/photo-columns';
import { openUrl } from '$lib/platform/opener';
import { uploadToR2 } from './upload';

/** The rendition's name: the name without its last extension (a leading "." is no extension), then ".jpg". */
export function thumbName(filename: string): string {
  const dot = filename.lastIndexOf('.');
  return `${dot > 0 ? filename.slice(0, dot) : filename}.jpg`;
}

/** The image-search page for a public image URL. */
export function lensUrl(imageUrl: string): string {
  return `${LENS_BASE_URL}/upload?url=${encodeURIComponent(imageUrl)}`;
}

/**
 * Only the upload's failures come back as error results; the resize (which fails for anything
 * that is not a decodable image, videos included) and the browser reject instead.
 */
export async function openInLens(item: Item): Promise<Result<void, App.Error>> {
  const bytes = await resizeToBytes(item.path, item.modifiedAt ?? '');
  const uploaded = await uploadToR2(bytes, thumbName(item.filename), 'image/jpeg');
  if (!uploaded.ok) return uploaded;
  await openUrl(lensUrl(uploaded.value.publicUrl));
  return Result.ok();
}
