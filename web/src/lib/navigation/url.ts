/**
 * Where the user is lives in the URL. Every navigation goes through these helpers, so that the
 * parameter order, the encoding and the choice between a new history entry and a replacement
 * are made in one place.
 */
import { goto, replaceState } from '$app/navigation';
import { format } from '$lib/search/parser';

export type LayoutId = 'grid' | 'list' | 'carousel';

/** The layout of a browse URL without a `layout` parameter. */
export const DEFAULT_LAYOUT: LayoutId = 'grid';

export interface BrowseParams {
  folder?: string;
  q?: string;
  scope?: string;
  layout?: LayoutId;
  item?: string;
}

// The order in which the parameters are written.
const PARAM_ORDER = ['folder', 'q', 'scope', 'layout', 'item'] as const;

/** "/browse" with the parameters that are set, form-encoded; the default layout is left out. */
export function browseUrl(params: BrowseParams = {}): string {
  const query = new URLSearchParams();
  for (const name of PARAM_ORDER) {
    const value = params[name];
    if (!value) continue;
    if (name === 'layout' && value === DEFAULT_LAYOUT) continue;
    query.set(name, value);
  }
  const text = query.toString();
  return text ? `/browse?${text}` : '/browse';
}

export function searchUrl(text: string, layout?: LayoutId): string {
  return browseUrl({ q: text, layout });
}

export function personSearchUrl(personId: string): string {
  return searchUrl(format({ personId }));
}

export function peopleSearchUrl(personIds: readonly string[]): string {
  return searchUrl(format({ personIds: [...personIds] }));
}

export function settingsUrl(anchor?: string): string {
  return anchor ? `/settings#${anchor}` : '/settings';
}

interface GotoOptions {
  replaceState?: boolean;
  noScroll?: boolean;
}

// Navigation failures are not reported to callers: the router shows its own error page.
async function navigate(url: string, options?: GotoOptions): Promise<void> {
  try {
    await goto(url, options);
  } catch (e) {
    console.warn(`[navigation] could not go to ${url}:`, e);
  }
}

/** Opens a folder, optionally with a current item; the layout is not carried over. */
export function gotoFolder(
  folder: string,
  item?: string,
  options: { replaceState?: boolean } = {},
): Promise<void> {
  return navigate(
    browseUrl({ folder, item }),
    options.replaceState ? { replaceState: true } : undefined,
  );
}

/** Resolves once the home page has been reached. */
export function gotoHome(): Promise<void> {
  return navigate('/home');
}

export function gotoRoot(): Promise<void> {
  return navigate('/');
}

export function gotoWelcome(): Promise<void> {
  return navigate('/welcome', { replaceState: true });
}

export interface SearchOptions {
  scope?: string;
  /** Replace the current history entry instead of adding one. */
  replaceState?: boolean;
  /** Keep the scroll position. */
  noScroll?: boolean;
}

/**
 * Starts a search; like a folder, it opens in the default layout. The empty search within a
 * folder is that folder itself, so that no earlier result stays under an empty header.
 */
export function gotoSearch(text: string, options: SearchOptions = {}): Promise<void> {
  const url = !options.scope
    ? searchUrl(text)
    : text === ''
      ? browseUrl({ folder: options.scope })
      : browseUrl({ q: text, scope: options.scope });
  const gotoOptions: GotoOptions = {};
  if (options.replaceState) gotoOptions.replaceState = true;
  if (options.noScroll) gotoOptions.noScroll = true;
  return navigate(url, gotoOptions);
}

export function gotoPeople(): Promise<void> {
  return navigate('/people');
}

export function gotoSettings(anchor?: string): Promise<void> {
  return navigate(settingsUrl(anchor));
}

export function gotoHelp(): Promise<void> {
  return navigate('/help');
}

export function gotoWhatsNew(): Promise<void> {
  return navigate('/whats-new');
}

// WebKit refuses more than 100 history changes in 10 seconds (navigations included) and the
// refused ones are lost, so a held arrow key would leave the address behind the current item.
// A change goes out at once after a quiet spell; later ones within the spell are merged into
// one write of the latest address at its end.
const MIN_WRITE_INTERVAL_MS = 250;
let lastWrite = Number.NEGATIVE_INFINITY;
/** The address waiting to be written, and the window's address it was made from. */
let pending: { base: string; path: string } | undefined;
let timer: ReturnType<typeof setTimeout> | undefined;

function windowPath(): string {
  return window.location.pathname + window.location.search;
}

function write(path: string): void {
  lastWrite = Date.now();
  try {
    replaceState(path, {});
  } catch (e) {
    // Before the router has started there is nothing to replace.
    console.warn('[navigation] could not replace the URL:', e);
  }
}

function flush(): void {
  timer = undefined;
  const due = pending;
  pending = undefined;
  // A navigation since then has its own address; the merged change belonged to the old one.
  if (!due || due.base !== windowPath() || due.path === due.base) return;
  write(due.path);
}

/**
 * The window's address (path and query) with any change still waiting to be written: what
 * builders of the next address start from.
 */
export function currentLocation(): string {
  return pending && pending.base === windowPath() ? pending.path : windowPath();
}

/**
 * Changes the URL without a history entry or a navigation. It starts from the window's
 * location: the router's page URL stays at the last real navigation and does not follow
 * these shallow replacements, so starting from it would bring back a stale parameter.
 */
export function replaceCurrentUrl(change: (url: URL) => void): void {
  if (pending && pending.base !== windowPath()) {
    // Left behind by a navigation: the new address starts afresh.
    clearTimeout(timer);
    timer = undefined;
    pending = undefined;
  }
  const before = currentLocation();
  const url = new URL(before, window.location.href);
  change(url);
  const after = url.pathname + url.search;
  if (after === before) return;
  if (!pending && timer === undefined && Date.now() - lastWrite >= MIN_WRITE_INTERVAL_MS) {
    write(after);
    return;
  }
  pending = { base: pending?.base ?? windowPath(), path: after };
  timer ??= setTimeout(flush, Math.max(0, lastWrite + MIN_WRITE_INTERVAL_MS - Date.now()));
}

export function setCurrentItem(path: string): void {
  replaceCurrentUrl((url) => url.searchParams.set('item', path));
}

export function clearCurrentItem(): void {
  replaceCurrentUrl((url) => url.searchParams.delete('item'));
}
