import type { Theme } from './types';

const DARK_QUERY = '(prefers-color-scheme: dark)';

/**
 * Keeps the document's `data-theme` on the theme preference; "system" follows the desktop's
 * light or dark setting for as long as it stays the preference.
 */
export function applyThemeEffect(theme: () => Theme): void {
  $effect(() => {
    const root = document.documentElement;
    const chosen = theme();
    if (chosen !== 'system') {
      root.setAttribute('data-theme', chosen);
      return;
    }
    const media = window.matchMedia(DARK_QUERY);
    const apply = () => root.setAttribute('data-theme', media.matches ? 'dark' : 'light');
    apply();
    media.addEventListener('change', apply);
    return () => media.removeEventListener('change', apply);
  });
}
