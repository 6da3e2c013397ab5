/** The browse page's keyboard shortcuts. */

export type ShortcutAction = 'next' | 'prev' | 'open' | 'trash' | 'rename' | 'deselect';

/** What each action does, as Help says it; Help lists the actions in this order. */
export const SHORTCUT_ACTIONS: Readonly<Record<ShortcutAction, string>> = {
  next: 'Next item',
  prev: 'Previous item',
  open: 'Open the current item (a folder, or the file in its application)',
  trash: 'Move the selected items to the Trash',
  rename: 'Rename the current item',
  deselect: 'Clear the selection',
};

const KEYS: Readonly<Record<string, ShortcutAction>> = {
  ArrowRight: 'next',
  ArrowDown: 'next',
  j: 'next',
  l: 'next',
  ArrowLeft: 'prev',
  ArrowUp: 'prev',
  k: 'prev',
  h: 'prev',
  Enter: 'open',
  Delete: 'trash',
  Backspace: 'trash',
  F2: 'rename',
  Escape: 'deselect',
};

/** Whether the focus is somewhere typing goes: a text field, text area, select or editable. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (target as HTMLInputElement).type;
  return !['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'color', 'file'].includes(
    type,
  );
}

/**
 * The action of a key press, or none: presses in fields, with Ctrl, Alt or the command key
 * (Ctrl+K is the search's), and any press while a dialog is open are left alone.
 */
export function shortcutFor(event: KeyboardEvent, dialogOpen: boolean): ShortcutAction | undefined {
  if (dialogOpen || event.ctrlKey || event.altKey || event.metaKey) return undefined;
  if (isTypingTarget(event.target)) return undefined;
  return KEYS[event.key];
}

// How Help writes a key; the others as they are named.
const KEY_LABELS: Readonly<Record<string, string>> = {
  ArrowRight: '→',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowUp: '↑',
  Escape: 'Esc',
};

/** A key as Help writes it. */
export function keyLabel(key: string): string {
  return KEY_LABELS[key] ?? key;
}

/** The keys of a key table that lead to each action, in the order of the actions' table. */
export function keysByAction<A extends string>(
  keys: Readonly<Record<string, A>>,
  actions: Readonly<Record<A, string>>,
): { keys: string[]; action: string }[] {
  return (Object.keys(actions) as A[]).map((action) => ({
    keys: Object.entries(keys)
      .filter(([, a]) => a === action)
      .map(([key]) => keyLabel(key)),
    action: actions[action],
  }));
}

/** Every key of the browse page with its action, grouped by action, for Help. */
export function shortcutHelp(): { keys: string[]; action: string }[] {
  return keysByAction(KEYS, SHORTCUT_ACTIONS);
}
