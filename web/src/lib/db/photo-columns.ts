/** The one column list through which browse and search read `photos` rows, and its mapping. */

/** One library entry, file or folder; `path` is its identity. */
export interface Item {
  /** Absolute, "/"-separated, no trailing separator. */
  path: string;
  filename: string;
  isFolder: boolean;
  parentPath?: string;
  mimeType?: string;
  size?: number;
  width?: number;
  height?: number;
  /** Camera wall time, "2024-01-15T14:30:45", without zone. */
  takenAt?: string;
  /** Minutes from UTC. */
  takenAtOffset?: number;
  modifiedAt?: string;
  camera?: string;
  latitude?: number;
  longitude?: number;
}

/** Columns of `photos` aliased as p, in the order of `PHOTO_COLUMNS`. */
export const PHOTO_SELECT =
  'p.path, p.filename, p.is_folder, p.parent_path, p.mime_type, p.size, p.width, p.height, ' +
  'p.taken_at, p.taken_at_offset, p.modified_at, p.camera, p.latitude, p.longitude';

export const PHOTO_COLUMNS = [
  'path',
  'filename',
  'isFolder',
  'parentPath',
  'mimeType',
  'size',
  'width',
  'height',
  'takenAt',
  'takenAtOffset',
  'modifiedAt',
  'camera',
  'latitude',
  'longitude',
] as const;

/** Placed after "FROM photos p" when a query needs the analysis columns (alias a). */
export const PHOTO_AI_JOIN = 'LEFT JOIN photos_ai a ON p.path = a.path';

/** The fields of a row read through `PHOTO_SELECT`: `isFolder` still 0 or 1, absent values null. */
export interface PhotoRowFields {
  path: string;
  filename: string;
  isFolder: number;
  parentPath: string | null;
  mimeType: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  takenAt: string | null;
  takenAtOffset: number | null;
  modifiedAt: string | null;
  camera: string | null;
  latitude: number | null;
  longitude: number | null;
}

/** Such a row, with any columns a caller appended (a distance, say). */
export type PhotoRowRaw = PhotoRowFields & Record<string, unknown>;

// Every column after path, filename and isFolder may be null.
const OPTIONAL_FIELDS: ReadonlySet<string> = new Set(PHOTO_COLUMNS.slice(3));

/** An `Item` from a row; fields a caller appended (a distance, say) are carried over. */
export function mapPhotoRow<R extends PhotoRowRaw>(row: R): Item & Omit<R, keyof PhotoRowFields> {
  // Built by adding fields, not by copying and deleting: deleting turns every item of a large
  // listing into a slow dictionary-shaped object.
  const item: Record<string, unknown> = {};
  for (const key in row) {
    const value = row[key];
    if (value === null && OPTIONAL_FIELDS.has(key)) continue;
    item[key] = key === 'isFolder' ? value === 1 : value;
  }
  return item as Item & Omit<R, keyof PhotoRowFields>;
}
