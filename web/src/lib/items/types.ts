import type { Item } from '$lib/db/photo-columns';

/** What a query function of the data source resolves to. */
export interface QueryResult {
  items: Item[];
  /** The result was cut at `ITEMS_MAX`. */
  incomplete: boolean;
}

/** A query function: no arguments, the items of one view. */
export type QueryFn = () => Promise<QueryResult>;

/** An item's identity and name after a rename, as the file system produced them. */
export interface RenameResult {
  path: string;
  filename: string;
}
