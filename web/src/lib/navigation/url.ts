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
export function gotoFolder(folder: string, item?: string): Promise<void> {
  return navigate(browseUrl({ folder, item }));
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

/** Starts a search; like a folder, it opens in the default layout. */
export function gotoSearch(text: string, options: SearchOptions = {}): Promise<void> {
  const url = options.scope ? browseUrl({ q: text, scope: options.scope }) : searchUrl(text);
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

/**
 * Changes the URL without a history entry or a navigation. It starts from the window's
 * location: the router's page URL stays at the last real navigation and does not follow
 * these shallow replacements, so starting from it would bring back a stale parameter.
 */
export function replaceCurrentUrl(change: (url: URL) => void): void {
  const url = new URL(window.location.href);
  const before = url.pathname + url.search;
  change(url);
  const after = url.pathname + url.search;
  if (after === before) return;
  try {
    replaceState(after, {});
  } catch (e) {
    // Before the router has started there is nothing to replace.
    console.warn('[navigation] could not replace the URL:', e);
  }
}

export function setCurrentItem(path: string): void {
  replaceCurrentUrl((url) => url.searchParams.set('item', path));
}

export function clearCurrentItem(): void {
  replaceCurrentUrl((url) => url.searchParams.delete('item'));
}
