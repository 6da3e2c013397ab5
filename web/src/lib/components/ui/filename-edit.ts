/**
 * The part of a file name selected when renaming starts: the text before the last ".", or the
 * whole name when it has no "." after its first character (".profile" is selected whole).
 */
export function stemRange(name: string): [number, number] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [0, dot] : [0, name.length];
}

/** The new name a commit renames to, or nothing when it would change nothing. */
export function committedName(text: string, current: string): string | undefined {
  const name = text.trim();
  return name !== '' && name !== current ? name : undefined;
}

/** True when a click carries Shift, Command or Control (left to the layout). */
export function hasModifier(event: MouseEvent): boolean {
  return event.shiftKey || event.metaKey || event.ctrlKey;
}

/** Selects a range of the text of an editable element (its one text node). */
export function selectText(element: HTMLElement, [start, end]: [number, number]): void {
  const node = element.firstChild;
  const selection = window.getSelection();
  if (!node || !selection) return;
  const range = document.createRange();
  range.setStart(node, start);
  range.setEnd(node, end);
  selection.removeAllRanges();
  selection.addRange(range);
}

export type EditorKeyAction = 'commit' | 'cancel';

/** The keys the name editor answers; every other key types. */
export const EDITOR_KEYS: Readonly<Record<string, EditorKeyAction>> = {
  Enter: 'commit',
  Escape: 'cancel',
};

/** What each editor key does, as Help says it. */
export const EDITOR_KEY_ACTIONS: Readonly<Record<EditorKeyAction, string>> = {
  commit: 'In the name editor: rename to the typed name',
  cancel: 'In the name editor: stop, renaming nothing',
};
