/**
 * The open view's refresh while a sync writes: on every `every`-th written entry at most, and
 * never sooner than `spacingMs` after the last one; an entry that comes too soon schedules one
 * trailing refresh instead. Re-listing a folder costs its whole size, so refreshing by count alone
 * would cost the square of the folder's size.
 */
export interface SpacedRefresh {
  /** Told of each written entry. */
  onItem(): void;
  /** Drops a scheduled refresh (the sync's own final refresh follows). */
  stop(): void;
}

/** The view is refreshed at most every this many written entries while a sync runs. */
export const REFRESH_EVERY = 10;
/** ... and at most this often. */
export const REFRESH_SPACING_MS = 500;

export function spacedRefresh(
  refresh: () => void,
  every = REFRESH_EVERY,
  spacingMs = REFRESH_SPACING_MS,
): SpacedRefresh {
  let written = 0;
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const fire = () => {
    timer = undefined;
    last = performance.now();
    refresh();
  };
  return {
    onItem() {
      if (++written % every !== 0 || timer !== undefined) return;
      const wait = last + spacingMs - performance.now();
      if (wait <= 0) fire();
      else timer = setTimeout(fire, wait);
    },
    stop() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
