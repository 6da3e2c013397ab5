/** The search view's breadcrumbs: the scope, the search's label and the current item's trail. */
import { untrack } from 'svelte';
import type { Item } from '$lib/db/photo-columns';
import { buildSearchItemTrail, type BreadcrumbItem } from '$lib/navigation/breadcrumbs';
import { createLatestGuard } from '$lib/navigation/latest';
import { lastSegment } from '$lib/navigation/paths';
import { formatSearchLabel } from '$lib/search/parser';
import { parsedQuery } from './route';

export class SearchCrumbs {
  label = $state('Search');
  trail = $state.raw<BreadcrumbItem[]>([]);

  /** Follows the `q` and the current item; late answers of either are dropped. */
  constructor(q: () => string | undefined, current: () => Item | undefined) {
    const labelGuard = createLatestGuard();
    $effect(() => {
      const text = q();
      untrack(() => {
        const isLatest = labelGuard.begin();
        if (!text) {
          this.label = 'Search';
          return;
        }
        this.label = `Search: "${text}"`;
        formatSearchLabel(parsedQuery(text)).then(
          (label) => {
            if (isLatest()) this.label = label;
          },
          (e) => console.warn('[browse] could not name the search:', e),
        );
      });
    });

    const trailGuard = createLatestGuard();
    $effect(() => {
      const item = current();
      const parent = item?.parentPath;
      const name = item?.filename;
      untrack(() => {
        const isLatest = trailGuard.begin();
        if (name === undefined) {
          this.trail = [];
          return;
        }
        buildSearchItemTrail(parent, name).then(
          (trail) => {
            if (isLatest()) this.trail = trail;
          },
          (e) => console.warn('[browse] could not build the item trail:', e),
        );
      });
    });
  }

  /** The crumbs after the chevron: the scope folder, the label, the item trail. */
  crumbs(scope: string | undefined): BreadcrumbItem[] {
    const scopeCrumb: BreadcrumbItem[] = scope
      ? [{ folderPath: scope, label: scopeLabelOf(scope) }]
      : [];
    return [...scopeCrumb, { label: this.label }, ...this.trail];
  }
}

function scopeLabelOf(scope: string): string {
  const segments = scope.split('/').filter((s) => s !== '');
  return segments.at(-1) ?? lastSegment(scope);
}
