export { default as VirtualGrid } from './VirtualGrid.svelte';
export { default as VirtualList } from './VirtualList.svelte';
export { VirtualGridState, type GridCell, type GridRow } from './VirtualGridState.svelte';
export { VirtualListState, type ListDirection, type ListSlot } from './VirtualListState.svelte';
export { homeEndFix } from './home-end-fix';
export * from './figures';
