import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import { LOCAL_AI_FEATURES } from '$lib/ai/features';
import Tag from '@lucide/svelte/icons/tag';
import FeatureList from './FeatureList.svelte';

afterEach(() => cleanup());

const rows = () => [...document.querySelectorAll('li')].map((li) => li.textContent?.trim());

describe('FeatureList', () => {
  it('lists each feature with its icon, labels only unless detailed', () => {
    render(FeatureList, { props: { features: LOCAL_AI_FEATURES } });
    expect(rows()).toEqual([
      'Auto-tagging',
      'Face recognition',
      'Find similar photos',
      'Duplicate detection',
      'Search by content',
    ]);
    expect(document.querySelectorAll('li svg')).toHaveLength(5);
  });

  it('adds the detail after " — " when detailed, and only where there is one', () => {
    render(FeatureList, {
      props: {
        features: [...LOCAL_AI_FEATURES.slice(0, 2), { icon: Tag, label: 'Plain' }],
        detailed: true,
      },
    });
    expect(rows()).toEqual([
      'Auto-tagging — Tag photos by visual content for search',
      'Face recognition — Detect and group faces across photos',
      'Plain',
    ]);
  });
});
