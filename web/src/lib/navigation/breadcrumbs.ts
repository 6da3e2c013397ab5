/** Breadcrumb trails read from the library. */
import { query, queryOne } from '$lib/db/client';
import { containingRoot } from './paths';

export interface BreadcrumbItem {
  /** The folder the crumb goes to; none for a crumb that is not a link. */
  folderPath?: string;
  label: string;
  /** Path of an item to make current after going to the folder. */
  item?: string;
}

const FOLDER_ROW =
  'SELECT path, filename, parent_path FROM photos WHERE path = ? AND is_folder = 1';

interface FolderRow {
  path: string;
  filename: string;
  parentPath: string | null;
}

/**
 * The folders from the root's first sub-folder down to `folder`. A root has no row of its own,
 * so the walk up ends there; a folder without a row gives an empty trail.
 */
export async function buildBreadcrumbTrail(folder: string): Promise<BreadcrumbItem[]> {
  const trail: BreadcrumbItem[] = [];
  const visited = new Set<string>();
  let path: string | null = folder;
  // A parent chain that loops back on itself must not walk forever.
  while (path !== null && !visited.has(path)) {
    visited.add(path);
    const row: FolderRow | undefined = await queryOne<FolderRow>(
      FOLDER_ROW,
      [path],
      ['path', 'filename', 'parentPath'],
    );
    if (!row) break;
    trail.unshift({ folderPath: row.path, label: row.filename });
    path = row.parentPath;
  }
  return trail;
}

interface RootRow {
  rootPath: string;
  displayName: string;
}

function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

/**
 * The trail of a search result: its root, the folders down to its parent, and the item itself,
 * which leads to its folder with the item made current.
 */
export async function buildSearchItemTrail(
  parentPath: string | undefined,
  filename: string,
): Promise<BreadcrumbItem[]> {
  const roots = await query<RootRow>(
    'SELECT root_path, display_name FROM roots',
    [],
    ['rootPath', 'displayName'],
  );
  const root = containingRoot(parentPath ?? '', roots);
  const rootCrumb: BreadcrumbItem = root
    ? { folderPath: root.rootPath, label: root.displayName }
    : { label: 'Unknown' };
  if (parentPath === undefined) return [rootCrumb, { label: filename }];
  const itemCrumb: BreadcrumbItem = {
    folderPath: parentPath,
    label: filename,
    item: joinPath(parentPath, filename),
  };
  return [rootCrumb, ...(await buildBreadcrumbTrail(parentPath)), itemCrumb];
}
