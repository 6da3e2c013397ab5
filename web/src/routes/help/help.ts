// What the help page lists: the search language and the keys, from the tables the parser and
// the key handlers read, so that it names every keyword and key the window answers.
import { EDITOR_KEY_ACTIONS, EDITOR_KEYS } from '$lib/components/ui/filename-edit';
import { searchHelp, type SearchHelpRow } from '$lib/search/keywords';
import { keysByAction, shortcutHelp } from '$lib/views/layouts/shortcuts';
import { SEARCH_SHORTCUT_LABEL } from '$lib/views/search/recent';

export type SearchFilterHelp = SearchHelpRow;

export const SEARCH_FILTERS: readonly SearchFilterHelp[] = searchHelp();

export interface ShortcutHelp {
  keys: string[];
  action: string;
}

export const SHORTCUTS: readonly ShortcutHelp[] = [
  { keys: [SEARCH_SHORTCUT_LABEL], action: 'Focus the search field' },
  ...shortcutHelp(),
  ...keysByAction(EDITOR_KEYS, EDITOR_KEY_ACTIONS),
];
