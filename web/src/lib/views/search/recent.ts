/** The recent searches kept in the preferences, newest first. */

/** Most searches kept. */
export const MAX_RECENT = 20;
/** Searches the drop-down shows. */
export const RECENT_DISPLAY = 5;

export interface RecentSearchPreferences {
  get(key: 'recentSearches'): string[];
  set(key: 'recentSearches', value: string[]): void;
}

/** The list with `text` first, its older copies dropped, cut to `MAX_RECENT`. */
export function withRecentSearch(list: readonly string[], text: string): string[] {
  return [text, ...list.filter((entry) => entry !== text)].slice(0, MAX_RECENT);
}

export function saveRecentSearch(prefs: RecentSearchPreferences, text: string): void {
  const list = prefs.get('recentSearches');
  prefs.set('recentSearches', withRecentSearch(Array.isArray(list) ? list : [], text));
}

/** The entries the drop-down shows. */
export function visibleRecent(list: readonly string[] | undefined): string[] {
  return Array.isArray(list) ? list.slice(0, RECENT_DISPLAY) : [];
}

/** The next active entry for an arrow key, wrapping at both ends; -1 stands for none. */
export function moveActive(active: number, count: number, key: 'ArrowDown' | 'ArrowUp'): number {
  if (count === 0) return -1;
  if (key === 'ArrowDown') return active >= count - 1 ? 0 : active + 1;
  return active <= 0 ? count - 1 : active - 1;
}

/** The pill's label: the last non-empty "/"-segment of the path, or the whole path. */
export function scopeLabel(scope: string): string {
  const segments = scope.split('/').filter((s) => s !== '');
  return segments.at(-1) ?? scope;
}

/** The key that, with Ctrl (or the command key), focuses the search field from anywhere. */
export const SEARCH_SHORTCUT_KEY = 'k';
/** The shortcut as Help writes it (the command key reads "Ctrl" on Linux). */
export const SEARCH_SHORTCUT_LABEL = `Ctrl+${SEARCH_SHORTCUT_KEY.toUpperCase()}`;

/** Whether a key press is the search shortcut (k with Ctrl or the command key). */
export function isSearchShortcut(event: KeyboardEvent): boolean {
  return (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === SEARCH_SHORTCUT_KEY;
}

export const RECENT_LIST_ID = 'search-recent-list';
export const recentOptionId = (index: number): string => `search-recent-${index}`;
