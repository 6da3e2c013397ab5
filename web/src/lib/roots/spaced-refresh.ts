/**
 * The open view's refresh while a sync writes: on every `every`-th written entry at most, and
 * never sooner than the spacing after the last one; an entry that comes too soon schedules one
 * trailing refresh instead. The spacing starts at `spacingMs` and doubles with each refresh up to
 * `maxSpacingMs`: the first rows show at once, and a long sync of a large folder, whose every
 * refresh re-lists all it wrote so far, costs a few listings rather than the square of its size.
 */
export interface SpacedRefresh {
  /** Told of each written entry. */
  onItem(): void;
  /** Drops a scheduled refresh (the sync's own final refresh follows). */
  stop(): void;
}

/** The view is refreshed at most every this many written entries while a sync runs. */
export const REFRESH_EVERY = 10;
/** ... and at most this often at first, ... */
export const REFRESH_SPACING_MS = 500;
/** ... and later at most this often. */
export const REFRESH_MAX_SPACING_MS = 2000;

export function spacedRefresh(
  refresh: () => void,
  every = REFRESH_EVERY,
  spacingMs = REFRESH_SPACING_MS,
  maxSpacingMs = REFRESH_MAX_SPACING_MS,
): SpacedRefresh {
  let written = 0;
  let last = -Infinity;
  let spacing = spacingMs / 2;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const fire = () => {
    timer = undefined;
    last = performance.now();
    spacing = Math.min(spacing * 2, maxSpacingMs);
    refresh();
  };
  return {
    onItem() {
      if (++written % every !== 0 || timer !== undefined) return;
      const wait = last + spacing - performance.now();
      if (wait <= 0) fire();
      else timer = setTimeout(fire, wait);
    },
    stop() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
