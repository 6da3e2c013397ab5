/**
 * The keywords of the search language: what the parser reads and what Help lists, from one
 * table, so that Help names every keyword the parser accepts and nothing else.
 */
import { HAS_FILTERS, ORIENTATIONS, SORT_FIELDS, type SearchQuery } from './types';

export interface KeywordHelp {
  example: string;
  description: string;
}

export interface SingleValueKeyword {
  /** As typed, in lower case. */
  keyword: string;
  field: keyof SearchQuery;
  /** The field `-keyword:` sets; other exclusions of keywords are ignored. */
  exclude?: keyof SearchQuery;
  /** Absent for the keywords the window writes itself into its links (paths and ids). */
  help?: KeywordHelp;
}

/** Keywords in the order their values are applied: a later keyword overwrites an earlier one. */
export const SINGLE_VALUE_KEYWORDS: readonly SingleValueKeyword[] = [
  {
    keyword: 'in',
    field: 'folder',
    help: { example: 'in:vacation', description: 'The name of the folder a photo lies in' },
  },
  {
    keyword: 'folder',
    field: 'folder',
    help: { example: 'folder:2018', description: 'Same as in:' },
  },
  { keyword: 'parentpath', field: 'parentPath' },
  {
    keyword: 'type',
    field: 'type',
    help: {
      example: 'type:image',
      description: 'MIME type prefix (image, video, image/jpeg), or folder',
    },
  },
  {
    keyword: 'name',
    field: 'name',
    help: { example: 'name:IMG_2024', description: 'Filename substring match' },
  },
  {
    keyword: 'filename',
    field: 'name',
    help: { example: 'filename:IMG_2024', description: 'Same as name:' },
  },
  {
    keyword: 'date',
    field: 'date',
    help: {
      example: 'date:2024-03..2024-05',
      description:
        'Taken in a year, month or day (YYYY, YYYY-MM, YYYY-MM-DD), or a range of them (..)',
    },
  },
  {
    keyword: 'similar',
    field: 'similar',
    help: {
      example: 'similar:/photos/cat.jpg',
      description: 'Photos that look like this one (needs on-device AI)',
    },
  },
  {
    keyword: 'duplicates',
    field: 'duplicates',
    help: {
      example: 'duplicates:/photos/cat.jpg',
      description: 'Near-duplicates of this photo (needs on-device AI)',
    },
  },
  {
    keyword: 'person',
    field: 'person',
    help: { example: 'person:Jane', description: 'Person name' },
  },
  { keyword: 'personid', field: 'personId' },
  {
    keyword: 'near',
    field: 'near',
    help: {
      example: 'near:48.8584,2.2945,500',
      description: 'Within a radius in metres of a latitude and longitude',
    },
  },
  {
    keyword: 'camera',
    field: 'camera',
    exclude: 'excludeCamera',
    help: { example: 'camera:Canon', description: 'Camera make or model contains this' },
  },
  {
    keyword: 'tag',
    field: 'tag',
    exclude: 'excludeTag',
    help: {
      example: 'tag:sunset*',
      description: 'AI-generated tag; a trailing * matches tags starting with it',
    },
  },
  {
    keyword: 'before',
    field: 'before',
    help: { example: 'before:2020', description: 'Taken before this year, month or day' },
  },
  {
    keyword: 'after',
    field: 'after',
    help: { example: 'after:2023-06', description: 'Taken after this year, month or day' },
  },
  {
    keyword: 'orientation',
    field: 'orientation',
    help: { example: 'orientation:portrait', description: ORIENTATIONS.join(', ') },
  },
  { keyword: 'scope', field: 'scope' },
];

/** The keywords with their own reading: `has:` may be given more than once, `sort:` too. */
export const HAS_KEYWORD = 'has';
export const SORT_KEYWORD = 'sort';
export const PERSON_IDS_KEYWORD = 'personids';

/** A row of Help's table of the search language. */
export interface SearchHelpRow {
  filter: string;
  example: string;
  description: string;
}

/** What Help lists: every keyword a user types, then exclusion. */
export function searchHelp(): SearchHelpRow[] {
  const rows: SearchHelpRow[] = SINGLE_VALUE_KEYWORDS.flatMap(({ keyword, help }) =>
    help ? [{ filter: `${keyword}:`, ...help }] : [],
  );
  rows.push(
    {
      filter: `${HAS_KEYWORD}:`,
      example: `${HAS_KEYWORD}:location`,
      description: `Photos with ${HAS_FILTERS.join(', ')}; may be given more than once`,
    },
    {
      filter: `${SORT_KEYWORD}:`,
      example: `${SORT_KEYWORD}:date:asc`,
      description: `Sort by ${SORT_FIELDS.join(', ')} (:asc / :desc); may be given more than once`,
    },
  );
  const excludable = [
    ...SINGLE_VALUE_KEYWORDS.filter((k) => k.exclude && k.help).map((k) => `-${k.keyword}:`),
    `-${HAS_KEYWORD}:`,
  ];
  rows.push({
    filter: '-',
    example: '-blurry -camera:Canon',
    description: `Leaves out photos matching a word or ${excludable.join(', ')}; "not word" does the same`,
  });
  return rows;
}
