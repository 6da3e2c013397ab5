import type { ActionButtonMode } from '$lib/preferences';

export type ActionButtonSize = 'xs' | 'sm';
export type ActionButtonVariant = 'ghost' | 'soft' | 'outline';

export interface ActionButtonLook {
  showIcon: boolean;
  showLabel: boolean;
  iconSize: number;
  /** Only in icon mode does the button carry a tooltip. */
  tooltip: boolean;
  classes: string;
}

const SIZE_CLASS: Record<ActionButtonSize, string> = { xs: 'btn-xs', sm: 'btn-sm' };
const VARIANT_CLASS: Record<ActionButtonVariant, string> = {
  ghost: 'btn-ghost',
  soft: 'btn-soft',
  outline: 'btn-outline',
};

/** How an action button looks in a mode: what shows, the icon size and its classes. */
export function actionButtonLook(
  mode: ActionButtonMode,
  size: ActionButtonSize,
  variant: ActionButtonVariant,
  circle: boolean,
): ActionButtonLook {
  const both = mode === 'both';
  const iconSize = size === 'xs' ? (both ? 12 : 14) : both ? 14 : 16;
  const iconOnly = mode === 'icon';
  const shape = iconOnly
    ? `${SIZE_CLASS[size]}${circle ? ' btn-circle' : ''}`
    : 'btn-xs justify-start';
  return {
    showIcon: mode !== 'text',
    showLabel: !iconOnly,
    iconSize,
    tooltip: iconOnly,
    classes: `btn ${VARIANT_CLASS[variant]} ${shape}`,
  };
}
