/** The browse page's keyboard shortcuts. */

export type ShortcutAction = 'next' | 'prev' | 'open' | 'trash' | 'rename' | 'deselect';

const KEYS: Record<string, ShortcutAction> = {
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
