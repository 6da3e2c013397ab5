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

/** A question to ask before a rename: its title and text. */
export interface RenameQuestion {
  title: string;
  message: string;
}

// The extension as the editor sees it: after the last "." that is neither first nor last.
function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot) : '';
}

/**
 * The question to ask before renaming `current` to `next` when the edit removes or changes the
 * extension (the file's type goes with it); nothing when the extension stays, case aside.
 */
export function extensionQuestion(current: string, next: string): RenameQuestion | undefined {
  const from = extensionOf(current);
  const to = extensionOf(next);
  if (from === '' || from.toLowerCase() === to.toLowerCase()) return undefined;
  if (to === '') {
    return {
      title: 'Remove Extension',
      message: `Remove the extension "${from}"? "${next}" would have no extension and may no longer be recognised or opened.`,
    };
  }
  return {
    title: 'Change Extension',
    message: `Change the extension from "${from}" to "${to}"? The file may no longer be recognised or opened.`,
  };
}
