import { createRawSnippet } from 'svelte';

/**
 * A cell for the virtual layouts' tests: a span with the item as its text and the index as
 * `data-i`, both following the arguments, as a cell reused for another item must.
 */
export const testCell = createRawSnippet((item: () => string, index: () => number) => ({
  render: () => '<span class="cell"></span>',
  setup(element) {
    $effect(() => {
      element.setAttribute('data-i', String(index()));
      element.textContent = item();
    });
  },
}));
