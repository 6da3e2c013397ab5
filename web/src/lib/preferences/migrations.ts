import type { PreferenceKey, Preferences } from './types';

/**
 * Turns a record loaded from an older file into the current shape, in place. `stored` holds
 * the keys the file actually had (the others carry their defaults). No shape has changed yet.
 */
export function migratePreferences(prefs: Preferences, stored: ReadonlySet<PreferenceKey>): void {
  void prefs;
  void stored;
}
