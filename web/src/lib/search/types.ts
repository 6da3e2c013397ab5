/** The parsed form of a search text; every field is optional and the empty record searches nothing. */
export interface SearchQuery {
  /** Free words, each of which must match a file name, a tag or a person's name. */
  text?: string;
  /** Negated free words, none of which may match. */
  excludeText?: string;
  /** The containing folder's name contains this. */
  folder?: string;
  /** The containing folder's path equals this. */
  parentPath?: string;
  /** "folder", an exact MIME type (with "/") or a MIME major type. */
  type?: string;
  /** The file name contains this. */
  name?: string;
  /** A period, or two periods joined by "..". */
  date?: string;
  before?: string;
  after?: string;
  sort?: SortSpec[];
  /** Path of the photo whose look-alikes are wanted. */
  similar?: string;
  /** Path of the photo whose near-duplicates are wanted. */
  duplicates?: string;
  person?: string;
  personId?: string;
  personIds?: string[];
  hasFaces?: boolean;
  /** "latitude,longitude,radius" in degrees and metres. */
  near?: string;
  camera?: string;
  excludeCamera?: string;
  /** A tag name; a trailing "*" matches tags starting with it. */
  tag?: string;
  excludeTag?: string;
  orientation?: Orientation;
  has?: HasFilter[];
  excludeHas?: HasFilter[];
  /** Folder path whose whole subtree bounds the results. */
  scope?: string;
}

export type SortField = 'name' | 'date' | 'size';
export type SortDirection = 'asc' | 'desc';
export interface SortSpec {
  field: SortField;
  direction: SortDirection;
}

export type HasFilter = 'faces' | 'tags' | 'location';
export type Orientation = 'landscape' | 'portrait' | 'square';

export const SORT_FIELDS: readonly SortField[] = ['name', 'date', 'size'];
export const HAS_FILTERS: readonly HasFilter[] = ['faces', 'tags', 'location'];
export const ORIENTATIONS: readonly Orientation[] = ['landscape', 'portrait', 'square'];

function blank(value: string | undefined): boolean {
  return value === undefined || value.trim() === '';
}

function none(value: readonly unknown[] | undefined): boolean {
  return value === undefined || value.length === 0;
}

/** True when the record filters nothing. A scope alone bounds a search but is not one. */
export function isEmptyQuery(q: SearchQuery): boolean {
  return (
    blank(q.text) &&
    blank(q.excludeText) &&
    !q.folder &&
    !q.parentPath &&
    !q.type &&
    blank(q.name) &&
    !q.date &&
    !q.before &&
    !q.after &&
    !q.similar &&
    !q.duplicates &&
    !q.person &&
    !q.personId &&
    none(q.personIds) &&
    !q.hasFaces &&
    !q.near &&
    !q.camera &&
    !q.excludeCamera &&
    !q.tag &&
    !q.excludeTag &&
    !q.orientation &&
    none(q.sort) &&
    none(q.has) &&
    none(q.excludeHas)
  );
}
