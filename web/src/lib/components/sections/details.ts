import type { Item } from '$lib/db/photo-columns';
import { formatDateLong, formatOffset, formatSize } from '$lib/format';

export interface DetailRow {
  label: string;
  value: string;
}

/** The rows of the "Details" section that have a value, in their fixed order. */
export function detailRows(item: Item): DetailRow[] {
  const rows: DetailRow[] = [];
  const add = (label: string, value: string | undefined) => {
    if (value) rows.push({ label, value });
  };
  if (item.takenAt) {
    const offset = formatOffset(item.takenAtOffset);
    add(
      'Taken',
      offset ? `${formatDateLong(item.takenAt)} ${offset}` : formatDateLong(item.takenAt),
    );
  }
  add('Camera', item.camera);
  if (item.width && item.height) add('Dimensions', `${item.width} × ${item.height} px`);
  if (item.size !== undefined && item.size !== null) add('Size', formatSize(item.size));
  add('Type', item.mimeType);
  if (item.modifiedAt) add('Modified', formatDateLong(item.modifiedAt));
  return rows;
}
