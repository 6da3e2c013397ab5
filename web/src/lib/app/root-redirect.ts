/** Where "/" sends the user; the route itself shows nothing and leaves no history entry. */

export interface RootRedirect {
  /** Whether the welcome page has been completed or skipped. */
  welcomed: boolean;
  gotoWelcome(): Promise<unknown>;
  gotoHome(): Promise<unknown>;
  /**
   * Loads the connected roots and reopens the most recent location under one of them,
   * replacing the history entry; answers whether it navigated.
   */
  restoreLastLocation?(): Promise<boolean>;
}

let enter!: () => void;
const entered = new Promise<void>((resolve) => (enter = resolve));

/**
 * Settles once the window's first page is chosen: the start-up is done and, when the window
 * opened at "/", its redirect has navigated. What arrives from outside before then (a later
 * start's folder) would race the welcome page or the last location and lose.
 */
export function whenEntered(): Promise<void> {
  return entered;
}

/** Marks the first page as chosen; later calls change nothing. */
export function markEntered(): void {
  enter();
}

export async function redirectFromRoot(r: RootRedirect): Promise<void> {
  if (!r.welcomed) {
    await r.gotoWelcome();
    return;
  }
  let navigated = false;
  try {
    navigated = (await r.restoreLastLocation?.()) ?? false;
  } catch (e) {
    console.warn('[root] could not restore the last location:', e);
  }
  if (!navigated) await r.gotoHome();
}

/**
 * What the entry page tells the user when the native side loaded it again because the page's
 * web process ended (its `recovered` query); nothing otherwise.
 */
export function recoveredNotice(search: string): string | undefined {
  const why = new URLSearchParams(search).get('recovered');
  if (why === 'ended' || why === 'again')
    return 'The window’s page ended unexpectedly and was loaded again.';
  return undefined;
}

/**
 * Whether the entry page may reopen the last location: not when the page ended again soon after
 * it was loaded again, as what that location shows may be what ends it.
 */
export function mayRestoreLastLocation(search: string): boolean {
  return new URLSearchParams(search).get('recovered') !== 'again';
}
