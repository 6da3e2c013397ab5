import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import type { Item } from '$lib/db/photo-columns';
import { toast } from '$lib/toast';
import DetailsSection from './DetailsSection.svelte';
import LocationSection from './LocationSection.svelte';
import PreviewSection from './PreviewSection.svelte';
import { configureMapLoader } from './map';

// Stand-ins for the map service's classes, recording what the section does with them.
const maps = vi.hoisted(() => {
  const state = {
    fail: undefined as Error | undefined,
    maps: [] as Array<{ options: Record<string, unknown>; centers: unknown[] }>,
    markers: [] as Array<{ map: unknown; position: unknown }>,
    cleared: [] as unknown[],
    options: [] as unknown[],
  };
  class StandInMap {
    record: { options: Record<string, unknown>; centers: unknown[] };
    constructor(_el: unknown, options: Record<string, unknown>) {
      this.record = { options, centers: [] };
      state.maps.push(this.record);
    }
    setCenter(c: unknown) {
      this.record.centers.push(c);
    }
  }
  class StandInMarker {
    map: unknown;
    position: unknown;
    constructor(options: { map: unknown; position: unknown }) {
      this.map = options.map;
      this.position = options.position;
      state.markers.push(this);
    }
  }
  const importLibrary = vi.fn(async (name: string) => {
    if (state.fail) throw state.fail;
    if (name === 'maps') return { Map: StandInMap };
    if (name === 'marker') return { AdvancedMarkerElement: StandInMarker };
    return { event: { clearInstanceListeners: (m: unknown) => state.cleared.push(m) } };
  });
  return { state, importLibrary, setOptions: vi.fn((o: unknown) => state.options.push(o)) };
});
vi.mock('@googlemaps/js-api-loader', () => ({
  importLibrary: maps.importLibrary,
  setOptions: maps.setOptions,
}));

const opener = vi.hoisted(() => ({
  openUrl: vi.fn(async () => {}),
  openPath: vi.fn(async () => {}),
}));
vi.mock('$lib/platform/opener', () => opener);
const goto = vi.hoisted(() => vi.fn(async (url: string) => void url));
vi.mock('$app/navigation', () => ({ goto, replaceState: vi.fn() }));

afterEach(() => {
  cleanup();
  toast.clear();
  vi.restoreAllMocks();
  opener.openPath.mockReset();
  maps.state.fail = undefined;
});

const photo = (over: Partial<Item> = {}): Item => ({
  path: '/lib/p.jpg',
  filename: 'p.jpg',
  isFolder: false,
  mimeType: 'image/jpeg',
  ...over,
});

const rows = () =>
  [...document.querySelectorAll('dt')].map((dt) => [
    dt.textContent,
    dt.nextElementSibling?.textContent,
  ]);

describe('Details section', () => {
  it('lists the rows that have a value, in order, with the offset as UTC±h', () => {
    render(DetailsSection, {
      props: {
        item: photo({
          takenAt: '2024-01-15T14:30:45',
          takenAtOffset: 0,
          camera: 'Canon EOS R5',
          width: 6000,
          height: 4000,
          size: 2048,
          modifiedAt: '2024-01-16T09:00:00Z',
        }),
      },
    });
    const shown = rows();
    expect(shown.map((r) => r[0])).toEqual([
      'Taken',
      'Camera',
      'Dimensions',
      'Size',
      'Type',
      'Modified',
    ]);
    expect(shown[0]![1]).toMatch(/2024.*UTC\+0$/);
    expect(shown[2]![1]).toBe('6000 × 4000 px');
    expect(screen.getByRole('button', { name: 'Details' })).toBeTruthy();
  });

  it.each([
    [{ takenAt: '2024-01-15T14:30:45' }, ['Taken', 'Type'], undefined],
    [{ takenAt: '2024-01-15T14:30:45', takenAtOffset: 330 }, ['Taken', 'Type'], /UTC\+5:30$/],
    [{ takenAt: '2024-01-15T14:30:45', takenAtOffset: -420 }, ['Taken', 'Type'], /UTC-7$/],
    [{ width: 6000, height: 0 }, ['Type'], undefined],
  ] as Array<[Partial<Item>, string[], RegExp | undefined]>)(
    '%o shows %o',
    (over, labels, taken) => {
      render(DetailsSection, { props: { item: photo(over) } });
      expect(rows().map((r) => r[0])).toEqual(labels);
      if (taken) expect(rows()[0]![1]).toMatch(taken);
      if (!('takenAtOffset' in over) && over.takenAt) expect(rows()[0]![1]).not.toContain('UTC');
    },
  );
});

describe('Location section', () => {
  it('without a key requests nothing and shows the failure text; the link still works', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(LocationSection, {
      props: { item: photo({ latitude: 48.8583701, longitude: 2.2944813 }) },
    });
    await vi.waitFor(() => expect(screen.getByText('Failed to load map')).toBeTruthy());
    expect(maps.importLibrary).not.toHaveBeenCalled();
    expect(error.mock.calls[0]?.[0]).toBe('Google Maps error:');
    await fireEvent.click(screen.getByRole('button', { name: '48.858370, 2.294481' }));
    expect(opener.openUrl).toHaveBeenCalledWith(
      'https://www.google.com/maps?q=48.8583701%2C2.2944813',
    );
  });

  it('configures the loader once, with the key and the weekly version', () => {
    expect(configureMapLoader('')).toBe(false);
    expect(maps.setOptions).not.toHaveBeenCalled();
    expect(configureMapLoader('test-key')).toBe(true);
    expect(configureMapLoader('test-key')).toBe(true);
    expect(maps.state.options).toEqual([{ key: 'test-key', v: 'weekly' }]);
  });

  it('makes the map once, moves its marker for new coordinates and detaches it when removed', async () => {
    const view = render(LocationSection, { props: { item: photo({ latitude: 0, longitude: 0 }) } });
    await vi.waitFor(() => expect(maps.state.markers).toHaveLength(1));
    const [created] = maps.state.maps;
    expect(created!.options).toMatchObject({
      center: { lat: 0, lng: 0 },
      zoom: 14,
      disableDefaultUI: true,
      zoomControl: true,
      fullscreenControl: true,
      mapTypeControl: true,
      controlSize: 20,
      scrollwheel: false,
      gestureHandling: 'none',
    });
    expect(screen.getByText('0.000000, 0.000000')).toBeTruthy();
    await view.rerender({ item: photo({ latitude: 10.5, longitude: -20.25 }) });
    flushSync();
    expect(maps.state.maps).toHaveLength(1);
    const marker = maps.state.markers[0]!;
    expect(marker.position).toEqual({ lat: 10.5, lng: -20.25 });
    expect(created!.centers.at(-1)).toEqual({ lat: 10.5, lng: -20.25 });
    view.unmount();
    expect(marker.map).toBeNull();
    await vi.waitFor(() => expect(maps.state.cleared).toHaveLength(1));
  });

  it("shows the loader's error message and logs it", async () => {
    maps.state.fail = new Error('The network is unreachable');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(LocationSection, { props: { item: photo({ latitude: 1, longitude: 2 }) } });
    await vi.waitFor(() => expect(screen.getByText('The network is unreachable')).toBeTruthy());
    expect(error).toHaveBeenCalledWith('Google Maps error:', maps.state.fail);
  });

  it('is not shown without both coordinates', () => {
    render(LocationSection, { props: { item: photo({ latitude: 5 }) } });
    expect(screen.queryByText('Location')).toBeNull();
  });
});

describe('Preview section and openItem', () => {
  it('opens a file in its default application on a double-click', async () => {
    render(PreviewSection, { props: { item: photo() } });
    await fireEvent.dblClick(screen.getByTestId('preview'));
    expect(opener.openPath).toHaveBeenCalledWith('/lib/p.jpg');
    expect(toast.toasts).toHaveLength(0);
  });

  it('logs and shows a failure to open', async () => {
    opener.openPath.mockRejectedValueOnce('no handler');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(PreviewSection, { props: { item: photo() } });
    await fireEvent.dblClick(screen.getByTestId('preview'));
    await vi.waitFor(() =>
      expect(toast.toasts.map((t) => t.message)).toEqual(['Failed to open file']),
    );
    expect(error).toHaveBeenCalledWith('Failed to open file:', 'no handler');
  });

  it('enters a folder and asks for it to be synced', async () => {
    const syncFolder = vi.fn();
    render(PreviewSection, {
      props: { item: photo({ path: '/lib/Trips', filename: 'Trips', isFolder: true }), syncFolder },
    });
    await fireEvent.dblClick(screen.getByTestId('preview'));
    await vi.waitFor(() => expect(syncFolder).toHaveBeenCalledWith('/lib/Trips'));
    expect(goto.mock.calls[0]?.[0]).toBe('/browse?folder=%2Flib%2FTrips');
    expect(opener.openPath).not.toHaveBeenCalled();
  });
});
