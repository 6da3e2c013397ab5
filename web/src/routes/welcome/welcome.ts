// The first-run introduction: what Korvo offers, and how its last button reads.
import type { LucideIcon } from '@lucide/svelte';
import Folder from '@lucide/svelte/icons/folder';
import Search from '@lucide/svelte/icons/search';
import ShieldCheck from '@lucide/svelte/icons/shield-check';
import Sparkles from '@lucide/svelte/icons/sparkles';

export interface WelcomeFeature {
  icon: LucideIcon;
  title: string;
  line: string;
}

export const WELCOME_FEATURES: readonly WelcomeFeature[] = [
  {
    icon: Folder,
    title: 'All your photos in one place',
    line: 'Browse photos from local folders on your computer.',
  },
  {
    icon: Search,
    title: 'Powerful search',
    line: 'Find photos by text, date, camera, or visual similarity.',
  },
  {
    icon: Sparkles,
    title: 'AI-powered organization',
    line: 'Face recognition and smart tagging happen automatically.',
  },
  {
    icon: ShieldCheck,
    title: 'Non-destructive',
    line: 'Your original photos are never modified or moved.',
  },
];

export type WelcomeStep = 1 | 2;

/** The finishing button: "Finish Setup" once the models are ready, skipping until then. */
export function finishLabel(modelsReady: boolean): string {
  return modelsReady ? 'Finish Setup' : 'Skip & Finish';
}
