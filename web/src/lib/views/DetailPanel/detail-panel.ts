/** Which sections the detail panel shows for an item, and how their open flags are kept. */
import type { Item } from '$lib/db/photo-columns';
import { isImage, isThumbableVideo } from '$lib/items/file-type';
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
