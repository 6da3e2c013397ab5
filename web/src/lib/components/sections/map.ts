/**
 * The location map: the loader is configured once, and only with a key, so a build without
 * one never requests anything from the map service.
 */
import { importLibrary, setOptions } from '@googlemaps/js-api-loader';
import {
  PUBLIC_GOOGLE_MAPS_API_KEY,
  PUBLIC_GOOGLE_MAPS_MAP_ID,
  PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN,
} from '$lib/app/env';

export const MAP_LOAD_FAILED = 'Failed to load map';

let configured = false;

/** Configures the loader with the key; without a key nothing is configured. */
export function configureMapLoader(key: string = PUBLIC_GOOGLE_MAPS_API_KEY): boolean {
  if (!key || configured) return configured;
  setOptions({ key, v: 'weekly' });
  configured = true;
  return true;
}

export interface Coordinates {
  lat: number;
  lng: number;
}

/** Both coordinates, as numbers (0 counts). */
export function locationOf(item: {
  latitude?: number | null;
  longitude?: number | null;
}): Coordinates | undefined {
  const { latitude: lat, longitude: lng } = item;
  if (typeof lat !== 'number' || typeof lng !== 'number') return undefined;
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) return undefined;
  return { lat, lng };
}

/** "48.858370, 2.294481": six decimals, latitude first. */
export function formatCoordinates({ lat, lng }: Coordinates): string {
  return `${lat.toFixed(6)}, ${lng.toFixed(6)}`;
}

/** The place page of the coordinates, unrounded. */
export function placeUrl(
  { lat, lng }: Coordinates,
  origin: string = PUBLIC_GOOGLE_MAPS_PLACE_ORIGIN,
): string {
  const url = new URL('/maps', origin);
  url.searchParams.set('q', `${lat},${lng}`);
  return url.toString();
}

export interface ShownMap {
  move(to: Coordinates): void;
  remove(): void;
}

/**
 * Creates the map with its marker in the element. Rejects when the libraries cannot be loaded,
 * at once when the loader has no key.
 */
export async function showMap(element: HTMLElement, at: Coordinates): Promise<ShownMap> {
  if (!configured) throw new Error(MAP_LOAD_FAILED);
  const [{ Map }, { AdvancedMarkerElement }] = await Promise.all([
    importLibrary('maps'),
    importLibrary('marker'),
  ]);
  const map = new Map(element, {
    center: at,
    zoom: 14,
    mapId: PUBLIC_GOOGLE_MAPS_MAP_ID || undefined,
    disableDefaultUI: true,
    zoomControl: true,
    fullscreenControl: true,
    mapTypeControl: true,
    controlSize: 20,
    scrollwheel: false,
    gestureHandling: 'none',
  });
  const marker = new AdvancedMarkerElement({ map, position: at });
  return {
    move(to) {
      marker.position = to;
      map.setCenter(to);
    },
    remove() {
      marker.map = null;
      void importLibrary('core').then(({ event }) => event.clearInstanceListeners(map));
    },
  };
}
