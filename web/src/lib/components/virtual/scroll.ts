/**
 * Helpers shared by the virtual grid and list: the size observer attachment, and scrolling
 * the current item into view (instantly the first time, so no wrong rows flash; then smoothly).
 */

export type Size = { width: number; height: number };

/** Calls `onsize` with the element's size now and on every change of it. */
export function observeSize(
  element: HTMLElement,
  measure: (element: HTMLElement, entry?: ResizeObserverEntry) => Size,
  onsize: (size: Size) => void,
): () => void {
  onsize(measure(element));
  if (typeof ResizeObserver === 'undefined') return () => {};
  const observer = new ResizeObserver((entries) => {
    for (const entry of entries) onsize(measure(element, entry));
  });
  observer.observe(element);
  return () => observer.disconnect();
}

/** The content box: the inner size without padding. */
export function contentBox(element: HTMLElement, entry?: ResizeObserverEntry): Size {
  const box = entry?.contentBoxSize?.[0];
  if (box) return { width: box.inlineSize, height: box.blockSize };
  if (entry) return { width: entry.contentRect.width, height: entry.contentRect.height };
  const style = getComputedStyle(element);
  const px = (v: string) => parseFloat(v) || 0;
  return {
    width: element.clientWidth - px(style.paddingLeft) - px(style.paddingRight),
    height: element.clientHeight - px(style.paddingTop) - px(style.paddingBottom),
  };
}

export function clientBox(element: HTMLElement): Size {
  return { width: element.clientWidth, height: element.clientHeight };
}

/** Scrolls an area, instantly on its first call and smoothly afterwards. */
export function createScroller(): (area: HTMLElement, to: ScrollToOptions) => void {
  let first = true;
  return (area, to) => {
    area.scrollTo({ ...to, behavior: first ? 'instant' : 'smooth' });
    first = false;
  };
}
