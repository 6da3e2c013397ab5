export {
  PreferencesManager,
  PREFERENCES_FILE,
  createPreferencesContext,
  usePreferences,
} from './PreferencesManager.svelte';
export { applyThemeEffect } from './theme.svelte';
export { default as ThemeHandler } from './ThemeHandler.svelte';
export {
  defaultPreferences,
  preferenceKeys,
  type ActionButtonMode,
  type DetailPanelSections,
  type FitMode,
  type PreferenceKey,
  type Preferences,
  type RecentLocation,
  type Theme,
} from './types';
