import { getContext, setContext } from 'svelte';

const KEY = Symbol('search-scope');

export type ScopeGetter = () => string | undefined;

/** Provides the current search scope to the components that start searches. */
export function setScopeContext(scope: ScopeGetter): void {
  setContext(KEY, scope);
}

/** The current search scope's getter; outside a page that provides one there is no scope. */
export function useScope(): ScopeGetter {
  return getContext<ScopeGetter | undefined>(KEY) ?? (() => undefined);
}
