/**
 * WebKitGTK resolves a font description's fonts (its fallback list, through fontconfig) the first
 * time text is laid out with it: 25-40 ms on the page's thread. The folder sync's counters are
 * the first text with tabular digits, so that cost used to fall on the first frame of a sync,
 * holding up its replies. Laying the same descriptions out once, unseen, soon after start-up
 * pays it while the page is idle instead.
 */

/** The classes of the sync's counters that decide their font (size and digit figures). */
export const COUNTER_FONTS = ['text-sm tabular-nums', 'text-xs tabular-nums'] as const;

/** Lays out a hidden line in each of the counters' fonts for one frame, then removes it. */
export function warmCounterFonts(): void {
  if (typeof requestAnimationFrame !== 'function') return;
  const box = document.createElement('div');
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden;pointer-events:none';
  for (const classes of COUNTER_FONTS) {
    const line = document.createElement('span');
    line.className = classes;
    line.textContent = '0123456789 / ,';
    box.append(line);
  }
  document.body.append(box);
  // Removed once a frame has laid it out.
  requestAnimationFrame(() => requestAnimationFrame(() => box.remove()));
}
