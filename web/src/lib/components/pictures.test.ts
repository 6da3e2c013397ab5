import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { TIMEZONE_LABELS } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import type { PreferencesManager } from '$lib/preferences';
import WithContexts from './testing/WithContexts.svelte';
import ItemImage from './ItemImage.svelte';
import ThumbnailControls from './ThumbnailControls.svelte';
import TimezoneSelect from './TimezoneSelect.svelte';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function setPixelRatio(ratio: number) {
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, value: ratio });
}

const photo = (over: Partial<Item> = {}): Item => ({
  path: '/lib/IMG_0001.JPG',
  filename: 'IMG_0001.JPG',
  isFolder: false,
  mimeType: 'image/jpeg',
  modifiedAt: '2024-05-01T10:00:00Z',
  ...over,
});

const images = () => [...document.querySelectorAll('img')];

/**
 * The element finishes with its source (jsdom fetches no pictures: an element with a source
 * stays incomplete, as one still loading does), and says so with `event`.
 */
async function finish(image: HTMLImageElement, event: 'load' | 'error') {
  Object.defineProperty(image, 'complete', { configurable: true, value: true });
  await (event === 'load' ? fireEvent.load(image) : fireEvent.error(image));
}
const iconName = () =>
  [...(screen.getByTestId('item-icon').querySelector('svg')?.classList ?? [])].find(
    (c) => c.startsWith('lucide-') && c !== 'lucide-icon',
  );

describe('ItemImage', () => {
  beforeEach(() => setPixelRatio(2));

  it('shows a 200-pixel cell on a ratio-2 display as the lazy thumbnail alone', () => {
    render(ItemImage, { props: { item: photo(), size: 200, fit: 'cover' } });
    expect(images()).toHaveLength(1);
    const [thumb] = images();
    expect(thumb!.getAttribute('src')).toBe(
      'image://localhost/%2Flib%2FIMG_0001.JPG?mtime=2024-05-01T10:00:00Z',
    );
    expect(thumb!.getAttribute('loading')).toBe('lazy');
    expect(thumb!.alt).toBe('IMG_0001.JPG');
    expect(thumb!.className).toContain('object-cover');
  });

  it('upgrades a 300-pixel cell: the thumbnail at once, the full picture fading in once loaded', async () => {
    render(ItemImage, { props: { item: photo(), size: 300 } });
    const [thumb, full] = images();
    expect(thumb!.getAttribute('loading')).toBe('eager');
    expect(full!.getAttribute('src')).toMatch(/&full=1$/);
    expect(full!.style.opacity).toBe('0');
    expect(full!.className).toContain('duration-300');
    await finish(full!, 'load');
    expect(full!.style.opacity).toBe('1');
  });

  it('keeps the thumbnail with a warning badge when the full picture fails', async () => {
    render(ItemImage, { props: { item: photo(), size: 600 } });
    await finish(screen.getByTestId('item-full') as HTMLImageElement, 'error');
    expect(images()).toHaveLength(1);
    expect(screen.getByTestId('item-full-failed')).toBeTruthy();
  });

  it('measures itself when no size is given', () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(400);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(225);
    render(ItemImage, { props: { item: photo() } });
    expect(images()).toHaveLength(2);
  });

  it('shows the icon when the thumbnail fails, and tries again for a new URL', async () => {
    const view = render(ItemImage, { props: { item: photo(), size: 100 } });
    await finish(images()[0]!, 'error');
    expect(images()).toHaveLength(0);
    expect(iconName()).toBe('lucide-file-image');
    await view.rerender({ item: photo({ modifiedAt: '2024-06-01T00:00:00Z' }) });
    expect(images()).toHaveLength(1);
  });

  it('hides a picture until its own has loaded, so a reused cell never shows the last photo under a new name', async () => {
    const view = render(ItemImage, { props: { item: photo(), size: 200 } });
    const [thumb] = images();
    expect(thumb!.classList).toContain('invisible');
    await finish(thumb!, 'load');
    expect(thumb!.classList).not.toContain('invisible');
    await view.rerender({ item: photo({ path: '/lib/IMG_0002.JPG', filename: 'IMG_0002.JPG' }) });
    const [again] = images();
    expect(again!.getAttribute('src')).toContain('IMG_0002.JPG');
    expect(again!.alt).toBe('IMG_0002.JPG');
    expect(again!.classList).toContain('invisible');
    await finish(again!, 'load');
    expect(again!.classList).not.toContain('invisible');
  });

  // The cell is handed to the next item while the old picture's load or failure is on its way:
  // it arrives once the element is fetching the new picture, and speaks for the old one only.
  it.each([
    ['load', 'a late load of the last picture unhides the new one early', 200],
    ['error', 'a late failure of the last picture shows the new one as an icon', 200],
    ['load', 'a late load of the last full picture shows it over the new one', 300],
  ] as const)('in a reused cell, %s: %s (cell %i)', async (event, _what, size) => {
    const view = render(ItemImage, { props: { item: photo(), size } });
    const old = images().at(-1)!;
    await view.rerender({ item: photo({ path: '/lib/IMG_0002.JPG', filename: 'IMG_0002.JPG' }) });
    await (event === 'load' ? fireEvent.load(old) : fireEvent.error(old));
    expect(images()).toHaveLength(size === 300 ? 2 : 1);
    const [thumb, full] = images();
    expect(thumb!.getAttribute('src')).toContain('IMG_0002.JPG');
    expect(thumb!.classList).toContain('invisible');
    if (full) expect(full.style.opacity).toBe('0');
    await finish(thumb!, 'load');
    expect(thumb!.classList).not.toContain('invisible');
  });

  it('shows a loaded picture once it is decoded, and a decode that ends after the cell moved on shows nothing', async () => {
    const decodes: { image: HTMLImageElement; settle: (ok: boolean) => void }[] = [];
    Object.defineProperty(HTMLImageElement.prototype, 'decode', {
      configurable: true,
      value(this: HTMLImageElement) {
        return new Promise<void>((resolve, reject) =>
          decodes.push({ image: this, settle: (ok) => (ok ? resolve() : reject(new Error('x'))) }),
        );
      },
    });
    try {
      const view = render(ItemImage, { props: { item: photo(), size: 200 } });
      const [thumb] = images();
      await finish(thumb!, 'load');
      expect(thumb!.classList).toContain('invisible');
      decodes[0]!.settle(true);
      await vi.waitFor(() => expect(thumb!.classList).not.toContain('invisible'));

      // The next item's load is decoded; the cell moves on again before that ends.
      await view.rerender({ item: photo({ path: '/lib/IMG_0002.JPG', filename: 'IMG_0002.JPG' }) });
      await finish(images()[0]!, 'load');
      await view.rerender({ item: photo({ path: '/lib/IMG_0003.JPG', filename: 'IMG_0003.JPG' }) });
      decodes[1]!.settle(false);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(images()[0]!.classList).toContain('invisible');
      // A decode that fails for the picture still shown leaves it to the web view to draw.
      await finish(images()[0]!, 'load');
      decodes[2]!.settle(false);
      await vi.waitFor(() => expect(images()[0]!.classList).not.toContain('invisible'));
    } finally {
      delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
    }
  });

  it('lets go of its pictures when it leaves the page, without counting that as a failure', async () => {
    const view = render(ItemImage, { props: { item: photo(), size: 300 } });
    const shown = images();
    expect(shown).toHaveLength(2);
    const errors = vi.fn();
    for (const image of shown) image.addEventListener('error', errors);
    view.unmount();
    for (const image of shown) expect(image.hasAttribute('src')).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(errors).not.toHaveBeenCalled();
  });

  it('never asks a video for a full picture and marks it', () => {
    render(ItemImage, {
      props: {
        item: photo({ path: '/lib/clip.mp4', filename: 'clip.mp4', mimeType: 'video/mp4' }),
        size: 800,
      },
    });
    expect(images()).toHaveLength(1);
    expect(images()[0]!.getAttribute('src')).not.toContain('full=1');
    expect(screen.getByTestId('item-video')).toBeTruthy();
  });

  it.each([
    [{ filename: 'a.avif', mimeType: 'image/avif' }, 'lucide-file-image'],
    [{ filename: 'a.bmp', mimeType: 'image/bmp' }, 'lucide-file-image'],
    [{ filename: 'a.pdf', mimeType: 'application/pdf' }, 'lucide-file-text'],
    [{ filename: 'Trips', isFolder: true, mimeType: undefined }, 'lucide-folder'],
    [{ filename: 'README', mimeType: undefined }, 'lucide-file'],
  ])('shows %o as its icon %s', (over, icon) => {
    render(ItemImage, { props: { item: photo(over), size: 600 } });
    expect(images()).toHaveLength(0);
    expect(iconName()).toBe(icon);
  });
});

describe('ThumbnailControls', () => {
  function controls() {
    let prefs!: PreferencesManager;
    render(WithContexts, {
      props: {
        component: ThumbnailControls,
        innerProps: {
          sizeKey: 'gridCellSize',
          fitKey: 'gridFit',
          min: 32,
          max: 512,
          step: 10,
          defaultSize: 200,
        },
        onpreferences: (p: PreferencesManager) => (prefs = p),
      },
    });
    return prefs;
  }

  it('writes the size on every movement and resets it to the default', async () => {
    const prefs = controls();
    const slider = screen.getByRole('slider', { name: 'Thumbnail size' }) as HTMLInputElement;
    expect([slider.min, slider.max, slider.value]).toEqual(['32', '512', '200']);
    const reset = screen.getByRole('button', { name: 'Reset thumbnail size' }) as HTMLButtonElement;
    expect(reset.disabled).toBe(true);
    await fireEvent.input(slider, { target: { value: '310' } });
    expect(prefs.get('gridCellSize')).toBe(310);
    expect(reset.disabled).toBe(false);
    await fireEvent.click(reset);
    expect(prefs.get('gridCellSize')).toBe(200);
    expect(reset.disabled).toBe(true);
  });

  // The slider's own steps count from its minimum (32, 42 ... 202): the setting's steps do not.
  it.each([
    ['307', 310],
    ['204', 200],
    ['33', 32],
    ['36', 40],
    ['508', 510],
    ['511', 510],
    ['512', 512],
    ['20', 32],
  ])('snaps a movement to %s to the size %i and shows that size', async (moved, size) => {
    const prefs = controls();
    const slider = screen.getByRole('slider', { name: 'Thumbnail size' }) as HTMLInputElement;
    await fireEvent.input(slider, { target: { value: moved } });
    expect(prefs.get('gridCellSize')).toBe(size);
    expect(slider.value).toBe(String(size));
  });

  it('switches the fit between cover and contain', async () => {
    const prefs = controls();
    expect(prefs.get('gridFit')).toBe('cover');
    await fireEvent.click(screen.getByRole('button', { name: 'Fit image' }));
    expect(prefs.get('gridFit')).toBe('contain');
    await fireEvent.click(screen.getByRole('button', { name: 'Fill cell' }));
    expect(prefs.get('gridFit')).toBe('cover');
  });
});

describe('TimezoneSelect', () => {
  const date = new Date('2024-07-01T12:00:00Z');
  const zones = Object.keys(TIMEZONE_LABELS);

  function picker(props: Record<string, unknown>) {
    const bound = { value: props.value as string };
    render(TimezoneSelect, {
      props: {
        date,
        ...props,
        get value() {
          return bound.value;
        },
        set value(v: string) {
          bound.value = v;
        },
      },
    });
    return { select: screen.getByRole('combobox') as HTMLSelectElement, bound };
  }

  it('lists every zone of the table after the unselectable "Select..."', () => {
    const { select } = picker({ value: '' });
    const options = [...select.options];
    expect(options[0]!.textContent).toBe('Select...');
    expect(options[0]!.disabled).toBe(true);
    expect(options).toHaveLength(zones.length + 1);
    expect(select.querySelector('optgroup')).toBeNull();
    expect(select.className).toContain('select-error');
    const paris = options.find((o) => o.value === 'Europe/Paris')!;
    expect(paris.textContent).toBe('(UTC+02:00) Central European Time - Paris, Madrid, Rome');
  });

  it('puts the suggested zones first, in their order, and binds the chosen one', async () => {
    const { select, bound } = picker({
      value: 'Europe/Paris',
      suggested: ['Asia/Tokyo', 'Europe/Paris'],
    });
    const groups = [...select.querySelectorAll('optgroup')];
    expect(groups.map((g) => g.label)).toEqual(['Suggested', 'All Timezones']);
    expect([...groups[0]!.querySelectorAll('option')].map((o) => o.value)).toEqual([
      'Asia/Tokyo',
      'Europe/Paris',
    ]);
    expect(groups[1]!.querySelectorAll('option')).toHaveLength(zones.length - 2);
    expect(select.value).toBe('Europe/Paris');
    expect(select.className).not.toContain('select-error');
    await fireEvent.change(select, { target: { value: 'Asia/Tokyo' } });
    expect(bound.value).toBe('Asia/Tokyo');
  });

  it('keeps a bound zone that the table lacks', () => {
    const { select, bound } = picker({ value: 'America/Nuuk_Test' });
    flushSync();
    expect(select.selectedIndex).toBe(-1);
    expect(bound.value).toBe('America/Nuuk_Test');
  });
});
