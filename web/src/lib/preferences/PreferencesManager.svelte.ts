import { getContext, setContext } from 'svelte';
import { assert } from '@korvo/core';
import { migratePreferences } from './migrations';
import { StoreFile } from '$lib/platform/store';
import {
  copyDefaults,
  isPreferenceKey,
  preferenceKeys,
  type PreferenceKey,
  type Preferences,
} from './types';

export const PREFERENCES_FILE = 'preferences.json';

/**
 * The user's preferences: a reactive record read once from the store file and written back key
 * by key. Every change replaces the whole record, so readers of any key update.
 */
export class PreferencesManager {
  // Raw: a nested list or object must never change without going through `set`.
  #prefs = $state.raw<Preferences>(copyDefaults());
  #store: StoreFile | undefined;

  /** Opens the store and loads it; values set before this resolves are replaced. */
  async init(): Promise<void> {
    const store = await StoreFile.load(PREFERENCES_FILE, {
      defaults: copyDefaults() as unknown as Record<string, unknown>,
      autoSave: true,
    });
    const loaded = copyDefaults() as unknown as Record<string, unknown>;
    const stored = new Set<PreferenceKey>();
    for (const [key, value] of await store.entries()) {
      if (!isPreferenceKey(key)) continue;
      loaded[key] = value;
      stored.add(key);
    }
    const prefs = loaded as unknown as Preferences;
    migratePreferences(prefs, stored);
    this.#store = store;
    this.#prefs = prefs;
  }

  get prefs(): Preferences {
    return this.#prefs;
  }

  get<K extends PreferenceKey>(key: K): Preferences[K] {
    return this.#prefs[key];
  }

  set<K extends PreferenceKey>(key: K, value: Preferences[K]): void {
    this.#prefs = { ...this.#prefs, [key]: value };
    this.#write(key, value);
  }

  update(partial: Partial<Preferences>): void {
    this.#prefs = { ...this.#prefs, ...partial };
    for (const key of Object.keys(partial) as PreferenceKey[]) this.#write(key, partial[key]);
  }

  /** Back to the defaults; the file then holds exactly the defaults and nothing else. */
  async reset(): Promise<void> {
    this.#prefs = copyDefaults();
    const store = this.#store;
    if (!store) return;
    await store.clear();
    const defaults = copyDefaults();
    for (const key of preferenceKeys) await store.set(key, defaults[key]);
  }

  #write(key: PreferenceKey, value: unknown): void {
    // A failed write is not retried: the value stays changed in memory.
    this.#store?.set(key, value).catch((e) => {
      console.warn(`[preferences] could not store ${key}:`, e);
    });
  }
}

const KEY = Symbol('preferences');

/** Creates the application's preferences (defaults until `init`) for the component tree. */
export function createPreferencesContext(): PreferencesManager {
  const manager = new PreferencesManager();
  setContext(KEY, manager);
  return manager;
}

export function usePreferences(): PreferencesManager {
  const manager = getContext<PreferencesManager | undefined>(KEY);
  assert(manager, 'usePreferences called outside the preferences context');
  return manager;
}
