import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import { cropPlacement, faceBox } from './face-crop';
import FaceCard from './FaceCard.svelte';
import FaceCrop from './FaceCrop.svelte';

afterEach(() => cleanup());

describe('the crop placement', () => {
  const round = (p: ReturnType<typeof cropPlacement>) =>
    p && Object.fromEntries(Object.entries(p).map(([k, v]) => [k, Math.round(v * 1000) / 1000]));

  it.each([
    // A centred square face on a square photo: the padded region (0.4 of the side) fills it.
    [
      'centred',
      { x: 0.4, y: 0.4, w: 0.2, h: 0.2 },
      0.5,
      100,
      100,
      { width: 250, height: 250, left: -75, top: -75 },
    ],
    // Touching the left edge: cx = 0 while the region keeps its width of 0.32, so its centre
    // (0.16) lies right of the face's centre (0.1).
    [
      'left edge',
      { x: 0, y: 0.4, w: 0.2, h: 0.2 },
      0.3,
      100,
      100,
      { width: 312.5, height: 312.5, left: 0, top: -106.25 },
    ],
    // bw × 1.6 > 1 − cx: the region is cut at the photo's right and bottom edges.
    [
      'cut at the edge',
      { x: 0.5, y: 0.5, w: 0.6, h: 0.6 },
      0.3,
      100,
      100,
      { width: 147.059, height: 147.059, left: -47.059, top: -47.059 },
    ],
    // A wide photo: the height decides the scale.
    [
      'wide photo',
      { x: 0.45, y: 0.4, w: 0.1, h: 0.2 },
      0,
      200,
      100,
      { width: 1000, height: 500, left: -450, top: -200 },
    ],
  ])('%s', (_name, box, padding, nw, nh, expected) => {
    expect(round(cropPlacement(box, padding, nw, nh))).toEqual(expected);
  });

  it('a box with a missing value or no area is no box; an unknown natural size places nothing', () => {
    expect(faceBox(0.1, 0.1, 0.2, null)).toBeUndefined();
    expect(faceBox(0.1, undefined, 0.2, 0.2)).toBeUndefined();
    expect(faceBox(0.1, 0.1, 0, 0.2)).toBeUndefined();
    expect(faceBox(0.1, 0.1, 0.2, 0)).toBeUndefined();
    expect(faceBox(0, 0, 0.2, 0.2)).toEqual({ x: 0, y: 0, w: 0.2, h: 0.2 });
    expect(cropPlacement({ x: 0.1, y: 0.1, w: 0.2, h: 0.2 }, 0.3, 0, 100)).toBeUndefined();
  });
});

function loadImage(img: HTMLImageElement, width: number, height: number) {
  Object.defineProperty(img, 'naturalWidth', { value: width, configurable: true });
  Object.defineProperty(img, 'naturalHeight', { value: height, configurable: true });
  img.dispatchEvent(new Event('load'));
  flushSync();
}

describe('FaceCrop', () => {
  const box = { bboxX: 0.4, bboxY: 0.4, bboxW: 0.2, bboxH: 0.2, padding: 0.5 };
  const img = () => screen.getByTestId('face-crop').querySelector('img') as HTMLImageElement;

  it('hides the picture until its natural size is known, and again after the source changes', async () => {
    const view = render(FaceCrop, { props: { src: 'image://a', ...box } });
    expect(img().classList.contains('invisible')).toBe(true);
    loadImage(img(), 100, 100);
    expect(img().classList.contains('invisible')).toBe(false);
    expect(img().getAttribute('style')).toBe('width: 250%; height: 250%; left: -75%; top: -75%;');

    await view.rerender({ src: 'image://b', ...box });
    expect(img().classList.contains('invisible')).toBe(true);
    loadImage(img(), 100, 100);
    expect(img().classList.contains('invisible')).toBe(false);
  });

  it('without a usable box the picture covers the circle at once', () => {
    render(FaceCrop, { props: { src: 'image://a', bboxX: 0.1, bboxY: 0.1, bboxW: 0, bboxH: 0.2 } });
    expect(img().className).toContain('object-cover');
    expect(img().classList.contains('invisible')).toBe(false);
  });

  it('without a picture a dimmed person icon; a picture that fails leaves the circle empty', () => {
    const view = render(FaceCrop, { props: {} });
    const crop = screen.getByTestId('face-crop');
    expect(crop.querySelector('svg')).not.toBeNull();
    expect(crop.querySelector('img')).toBeNull();
    view.unmount();

    render(FaceCrop, { props: { src: 'image://a', ...box } });
    img().dispatchEvent(new Event('error'));
    flushSync();
    const after = screen.getByTestId('face-crop');
    expect(after.querySelector('img')).toBeNull();
    expect(after.querySelector('svg')).toBeNull();
  });
});

describe('FaceCard', () => {
  const face = {
    photoPath: '/p/a.jpg',
    modifiedAt: 'm1',
    bboxX: 0.1,
    bboxY: 0.1,
    bboxW: 0.2,
    bboxH: 0.2,
  };

  function card(props: Record<string, unknown>) {
    const calls = { onselect: vi.fn(), onignore: vi.fn(), onrestore: vi.fn(), onclick: vi.fn() };
    render(WithContexts, {
      props: { component: FaceCard, innerProps: { ...face, ...calls, ...props } },
    });
    return calls;
  }

  it('the tick box and the hover actions never count as a click on the card', async () => {
    const calls = card({});
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Select' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Ignore' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    expect(
      [calls.onselect, calls.onignore, calls.onrestore].map((f) => f.mock.calls.length),
    ).toEqual([1, 1, 1]);
    expect(calls.onclick).not.toHaveBeenCalled();

    await fireEvent.click(screen.getByTestId('face-card'));
    expect(calls.onclick).toHaveBeenCalledOnce();
    const src = screen.getByTestId('face-crop').querySelector('img')?.getAttribute('src');
    expect(src).toBe(`image://localhost/${encodeURIComponent('/p/a.jpg')}?mtime=m1`);
  });

  it('a ring card is selected by a click anywhere, with the ring and overlay while selected', async () => {
    const calls = card({
      selectionStyle: 'ring',
      selected: true,
      onignore: undefined,
      onrestore: undefined,
    });
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(screen.getByTestId('face-crop').className).toContain('ring-2');
    expect(screen.getByTestId('face-card-overlay')).not.toBeNull();
    await fireEvent.click(screen.getByTestId('face-card'));
    expect(calls.onselect).toHaveBeenCalledOnce();
    expect(calls.onclick).not.toHaveBeenCalled();
  });

  it('"full" shows the whole thumbnail in a rounded square; dimmed halves its opacity', () => {
    card({ cropMode: 'full', dimmed: true, size: 120 });
    expect(screen.queryByTestId('face-crop')).toBeNull();
    const picture = screen.getByTestId('face-card').querySelector('img') as HTMLImageElement;
    expect(picture.className).toContain('object-cover');
    expect(picture.parentElement?.className).toMatch(
      /rounded-lg.*opacity-50|opacity-50.*rounded-lg/,
    );
    expect(screen.getByTestId('face-card').getAttribute('style')).toBe('width: 120px;');
  });
});
