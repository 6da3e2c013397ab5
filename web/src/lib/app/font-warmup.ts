/**
 * WebKitGTK resolves a font description's fonts (its fallback list, through fontconfig) the first
 * time text is laid out with it: 10-40 ms on the page's thread. The folder sync's counters are
 * the first text with tabular digits, and the folder a new root opens shows the first bold crumb,
 * the first plain small text (its summary, the search bar's scope) and the first semibold root
 * name, so that cost used to fall on the first frames of a sync, holding up its replies. Laying
 * the same descriptions out once, unseen, soon after start-up pays it while the page is idle
 * instead.
 */

/**
 * The classes that decide the font (size, weight and digit figures) of the sync's counters and
 * of the text an opened folder shows first: its crumb (a bold extra-small button), summary and
 * scope, and the root's name in the folder list (a semibold small button's text).
 */
export const FIRST_FONTS = [
  'text-sm tabular-nums',
  'text-xs tabular-nums',
  'btn btn-xs font-bold',
  'text-xs',
  'text-sm font-semibold',
] as const;

/** Lays out a hidden line in each of these fonts for one frame, then removes it. */
export function warmFirstFonts(): void {
  if (typeof requestAnimationFrame !== 'function') return;
  const box = document.createElement('div');
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden;pointer-events:none';
  for (const classes of FIRST_FONTS) {
    const line = document.createElement('span');
    line.className = classes;
    line.textContent = 'Aa 0123456789 / , \u00b7 \u2026';
    box.append(line);
  }
  document.body.append(box);
  // Removed once a frame has laid it out.
  requestAnimationFrame(() => requestAnimationFrame(() => box.remove()));
}
