/** The header bar's rules. */
import type { Platform } from '$lib/platform/os';

/** Room on the left for the window buttons on macOS; elsewhere a plain margin. */
export function headerInset(platform: Platform | undefined): number {
  return platform === 'macos' ? 96 : 12;
}

const NO_DRAG = 'button, a, input, select, textarea, [role="button"], [contenteditable]';

/** Whether a press at this element should drag the window: anywhere but on a control. */
export function startsWindowDrag(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(NO_DRAG) === null;
}
