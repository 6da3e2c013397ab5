import type { ActionButtonMode, Theme } from '$lib/preferences';

export const THEME_CHOICES: readonly { value: Theme; label: string }[] = [
  { value: 'system', label: 'System' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
];

export const ACTION_BUTTON_CHOICES: readonly { value: ActionButtonMode; label: string }[] = [
  { value: 'icon', label: 'Icons' },
  { value: 'text', label: 'Text' },
  { value: 'both', label: 'Both' },
];
