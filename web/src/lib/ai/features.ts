/** What on-device AI offers, as the set-up and settings texts list it. */
import type { LucideIcon } from '@lucide/svelte';
import Copy from '@lucide/svelte/icons/copy';
import Images from '@lucide/svelte/icons/images';
import ScanFace from '@lucide/svelte/icons/scan-face';
import Tag from '@lucide/svelte/icons/tag';
import TextSearch from '@lucide/svelte/icons/text-search';

export interface AiFeature {
  icon: LucideIcon;
  label: string;
  detail?: string;
}

export const LOCAL_AI_FEATURES: readonly AiFeature[] = [
  { icon: Tag, label: 'Auto-tagging', detail: 'Tag photos by visual content for search' },
  { icon: ScanFace, label: 'Face recognition', detail: 'Detect and group faces across photos' },
  { icon: Images, label: 'Find similar photos', detail: 'Discover visually similar photos' },
  { icon: Copy, label: 'Duplicate detection', detail: 'Find near-identical photos' },
  { icon: TextSearch, label: 'Search by content', detail: "Find photos by what's in them" },
];

export const LOCAL_AI_PRIVACY =
  'All processing happens on your device — photos never leave your computer';

/** The element id of the settings page's on-device AI card, the URL fragment to reach it. */
export const AI_SETTINGS_ANCHOR = 'ai-on-device';

/** A feature's line: its label, or with `detailed` the label and its detail. */
export function featureText(feature: AiFeature, detailed: boolean): string {
  return detailed && feature.detail ? `${feature.label} — ${feature.detail}` : feature.label;
}
