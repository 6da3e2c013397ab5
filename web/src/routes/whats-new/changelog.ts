// The packaged change log, as written at build time, and how its entries are shown.

export interface ChangelogChange {
  type: string;
  description: string;
}

export interface ChangelogEntry {
  /** A calendar date, "YYYY-MM-DD". */
  date: string;
  version?: string | null;
  changes: ChangelogChange[];
}

export interface Changelog {
  generated: string;
  entries: ChangelogEntry[];
}

const FIX_TYPES = new Set(['fix', 'perf']);

/** Fetches and reads the change log; undefined when it cannot be fetched or read. */
export async function loadChangelog(fetcher: typeof fetch = fetch): Promise<Changelog | undefined> {
  try {
    const response = await fetcher('/changelog.json');
    if (!response.ok) return undefined;
    const data: unknown = await response.json();
    return isChangelog(data) ? data : undefined;
  } catch {
    return undefined;
  }
}

function isChangelog(data: unknown): data is Changelog {
  if (typeof data !== 'object' || data === null) return false;
  const entries = (data as { entries?: unknown }).entries;
  return (
    Array.isArray(entries) &&
    entries.every(
      (e) =>
        typeof e === 'object' &&
        e !== null &&
        typeof e.date === 'string' &&
        Array.isArray(e.changes) &&
        e.changes.every(
          (c: unknown) =>
            typeof c === 'object' &&
            c !== null &&
            typeof (c as ChangelogChange).type === 'string' &&
            typeof (c as ChangelogChange).description === 'string',
        ),
    )
  );
}

export function shownChanges(entry: ChangelogEntry, showFixes: boolean): ChangelogChange[] {
  return entry.changes.filter((c) => c.type === 'feat' || (showFixes && FIX_TYPES.has(c.type)));
}

export function fixCount(entry: ChangelogEntry): number {
  return entry.changes.filter((c) => FIX_TYPES.has(c.type)).length;
}

export function fixCountLabel(count: number): string {
  return `${count} bug/performance ${count === 1 ? 'fix' : 'fixes'}`;
}

export function entryHeading(entry: ChangelogEntry): string {
  return entry.version ? `v${entry.version}` : '(unversioned)';
}

/**
 * The date as a local calendar day in the user's locale. Parsing "YYYY-MM-DD" directly gives
 * UTC midnight, which is the day before west of UTC.
 */
export function formatEntryDate(date: string, locale?: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return date;
  const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return day.toLocaleDateString(locale, { year: 'numeric', month: 'long', day: 'numeric' });
}
