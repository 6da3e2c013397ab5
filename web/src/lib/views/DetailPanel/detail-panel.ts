/** Which sections the detail panel shows for an item, and how their open flags are kept. */
import { resizeToBytes } from '$lib/bridge';
import type { Item } from '$lib/db/photo-columns';
import { isImage, isThumbableVideo, isVideo } from '$lib/items/file-type';
import { browseSrc } from '$lib/items/thumbnail';
import type { DetailPanelSections } from '$lib/preferences';

export type SectionId = keyof DetailPanelSections;

/** The sections of an item, in the panel's order. */
export function visibleSections(item: Item): SectionId[] {
  const ids: SectionId[] = ['details'];
  if (item.latitude != null && item.longitude != null) ids.push('location');
  if (isImage(item)) ids.push('preview');
  if (isImage(item) || isThumbableVideo(item)) ids.push('people', 'ai');
  return ids;
}

/** The whole record with one flag changed; an id that is not a section changes nothing. */
export function withSection(
  sections: DetailPanelSections,
  id: string,
  open: boolean,
): DetailPanelSections {
  if (!Object.hasOwn(sections, id)) return sections;
  return { ...sections, [id]: open };
}

export function selectedLine(count: number): string | undefined {
  return count > 1 ? `${count} items selected` : undefined;
}

/** Whether the web view loads `src` as a picture (the thumbnail it already holds, if shown). */
export function loadsAsImage(src: string): Promise<boolean> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
    image.src = src;
  });
}

/**
 * Why the item's picture cannot be shown, as the panel says it; undefined when it can be, or
 * when the item has no picture. Only a thumbnail that failed is asked for its reason, which the
 * native side gives as the conversion's error.
 */
export async function pictureFailure(
  item: Item,
  loads: (src: string) => Promise<boolean> = loadsAsImage,
): Promise<string | undefined> {
  const src = browseSrc(item);
  if (!src || isVideo(item) || (await loads(src))) return undefined;
  try {
    await resizeToBytes(item.path, item.modifiedAt ?? '');
    return undefined;
  } catch (e) {
    return `This picture cannot be shown: ${e instanceof Error ? e.message : String(e)}`;
  }
}
