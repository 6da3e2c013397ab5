/** The browse header's trails and the texts beside them. */
import type { BreadcrumbItem } from '$lib/navigation/breadcrumbs';
import { descendantPrefix, isWithin, lastSegment } from '$lib/navigation/paths';

export interface TrailRoot {
  rootPath: string;
  displayName: string;
}

function join(base: string, segment: string): string {
  return base.endsWith('/') ? `${base}${segment}` : `${base}/${segment}`;
}

/**
 * The crumbs of a folder view: its root (the first root that is the folder or holds it), then
 * one crumb per folder below it. Outside every root the first crumb is no link and the whole
 * path is walked.
 */
export function folderCrumbs(
  folder: string | undefined,
  roots: readonly TrailRoot[],
): BreadcrumbItem[] {
  if (!folder) return [];
  const root = roots.find((r) => isWithin(folder, r.rootPath));
  if (root && root.rootPath === folder)
    return [{ folderPath: root.rootPath, label: root.displayName }];
  const first: BreadcrumbItem = root
    ? { folderPath: root.rootPath, label: root.displayName }
    : { label: lastSegment(folder) };
  const rest = root ? folder.slice(descendantPrefix(root.rootPath).length) : folder;
  const crumbs = [first];
  let path = root ? root.rootPath : '';
  for (const segment of rest.split('/')) {
    if (segment === '') continue;
    path = path === '' ? `/${segment}` : join(path, segment);
    crumbs.push({ folderPath: path, label: segment });
  }
  return crumbs;
}

/** "1 item", "10,000+ items", and " · 3 selected" when more than one item is selected. */
export function itemSummary(
  count: number,
  incomplete: boolean,
  selected: number,
  locale?: string,
): string | undefined {
  if (count === 0) return undefined;
  const number = `${count.toLocaleString(locale)}${incomplete ? '+' : ''}`;
  const items = count === 1 && !incomplete ? `${number} item` : `${number} items`;
  return selected > 1 ? `${items} · ${selected} selected` : items;
}

export interface ScanState {
  active: boolean;
  processed: number;
  total: number;
  folderName: string;
  detail: string;
}

const HAIR = '\u200A';

// `toLocaleString` sets up a number format on every call, which in the page costs far more than
// the formatting; the counter is formatted on every shown step of a sync. The same default
// format, made once.
const COUNT_FORMAT = new Intl.NumberFormat();

/**
 * The scan indicator beside the last crumb: shown while a sync of that folder runs (its detail,
 * or its name without one, is the crumb's label); the count only once a total is known.
 */
export function scanIndicator(
  progress: ScanState,
  lastLabel: string | undefined,
): { count: string | undefined } | undefined {
  if (!progress.active || lastLabel === undefined) return undefined;
  if (lastLabel !== (progress.detail || progress.folderName)) return undefined;
  const count =
    progress.total > 0
      ? `${COUNT_FORMAT.format(progress.processed)}${HAIR}/${HAIR}${COUNT_FORMAT.format(progress.total)}`
      : undefined;
  return { count };
}
