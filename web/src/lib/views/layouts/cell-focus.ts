/**
 * Keyboard focus in the browse layouts follows the current item, so that the one ring the
 * current item wears also marks where Enter, Delete and F2 act.
 */
import { isTypingTarget } from './shortcuts';

// Set when a key moved the current item: its cell takes the focus once it is drawn (in a
// virtual layout the cell may only appear after the scroll to it).
let keyMoved = false;

/** The keyboard made another item current: its cell is to take the focus. */
export function followCurrentItem(): void {
  keyMoved = true;
}

/**
 * Called when `cell` shows the current item: it takes the focus from wherever a key moved the
 * current item, and from anywhere else in its layout (a cell clicked earlier, the size slider),
 * never from a field being typed in.
 */
export function focusCurrentCell(cell: HTMLElement): void {
  const byKey = keyMoved;
  keyMoved = false;
  const active = document.activeElement;
  if (cell.contains(active) || isTypingTarget(active)) return;
  const inLayout = active !== null && !!cell.closest('[data-layout]')?.contains(active);
  if (byKey || inLayout) cell.focus({ preventScroll: true });
}

/** The cell the Tab key reaches in a layout: the current item's, or the first without one. */
export function isTabStop(
  path: string,
  currentId: string | undefined,
  firstPath: string | undefined,
): boolean {
  return currentId === undefined ? path === firstPath : path === currentId;
}
