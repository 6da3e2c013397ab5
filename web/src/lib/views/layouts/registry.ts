/** The gallery layouts of the browse page. */
import type { Component } from 'svelte';
import Grid3x3 from '@lucide/svelte/icons/grid-3x3';
import List from '@lucide/svelte/icons/list';
import GalleryHorizontal from '@lucide/svelte/icons/gallery-horizontal';
import type { LucideIcon } from '@lucide/svelte';
import { DEFAULT_LAYOUT, type LayoutId } from '$lib/navigation/url';
import CarouselLayout from './CarouselLayout.svelte';
import GridLayout from './GridLayout.svelte';
import ListLayout from './ListLayout.svelte';

export { DEFAULT_LAYOUT, type LayoutId };

export interface LayoutEntry {
  id: LayoutId;
  name: string;
  icon: LucideIcon;
  component: Component<{ class?: string }>;
}

export const LAYOUTS: readonly LayoutEntry[] = [
  { id: 'grid', name: 'Grid', icon: Grid3x3, component: GridLayout },
  { id: 'list', name: 'List', icon: List, component: ListLayout },
  { id: 'carousel', name: 'Carousel', icon: GalleryHorizontal, component: CarouselLayout },
];

export function isLayoutId(text: string | null | undefined): text is LayoutId {
  return LAYOUTS.some((l) => l.id === text);
}

/** The layout a `layout` parameter asks for; anything else is the grid. */
export function chooseLayout(param: string | null | undefined): LayoutEntry {
  return LAYOUTS.find((l) => l.id === param) ?? (LAYOUTS[0] as LayoutEntry);
}
