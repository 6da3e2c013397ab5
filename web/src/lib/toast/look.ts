import type { ToastLevel } from './toast.svelte';

// The soft tints keep the level's colour in the background and border; the text stays the
// theme's own content colour, since the level's colour on its own tint is too faint to read.
const LOOK: Record<ToastLevel, string> = {
  status: '',
  success: 'alert-success alert-soft text-base-content',
  error: 'alert-error alert-soft text-base-content',
  warning: 'alert-warning alert-soft text-base-content',
  info: 'alert-info alert-soft text-base-content',
};

/** The style classes of a toast of `level`. */
export function toastClass(level: ToastLevel): string {
  return `alert ${LOOK[level]} border text-sm shadow-lg`;
}
