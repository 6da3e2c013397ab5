export type Theme = 'system' | 'light' | 'dark';

/** How a thumbnail fills its cell: cropped to fill it, or whole. */
export type FitMode = 'cover' | 'contain';

export type ActionButtonMode = 'icon' | 'text' | 'both';

/** Which sections of the detail panel are open. */
export interface DetailPanelSections {
  preview: boolean;
  details: boolean;
  location: boolean;
  people: boolean;
  ai: boolean;
}

export interface RecentLocation {
  rootPath: string;
  /** Absent for the root itself (and then left out of the file, not stored as null). */
  folderPath?: string;
  folderName: string;
  /** ISO 8601 UTC time of the visit. */
  visitedAt: string;
}

export interface Preferences {
  theme: Theme;
  gridCellSize: number;
  gridFit: FitMode;
  listThumbSize: number;
  listFit: FitMode;
  carouselThumbSize: number;
  carouselFit: FitMode;
  detailPanelWidth: number;
  detailSections: DetailPanelSections;
  recentLocations: RecentLocation[];
  recentSearches: string[];
  welcomed: boolean;
  aiEnabled: boolean;
  faceClusterEpsilon: number;
  faceMinSize: number;
  renameTemplate: string;
  /** The zone Magic Rename last renamed into: its default next time ("" for none yet). */
  renameTimezone: string;
  expandedFolders: string[];
  actionButtonMode: ActionButtonMode;
  sidebarOpen: boolean;
  detailPanelOpen: boolean;
}

export type PreferenceKey = keyof Preferences;

/** Every preference with its default, in the order a reset writes them back. */
export const defaultPreferences: Readonly<Preferences> = Object.freeze({
  theme: 'system',
  gridCellSize: 200,
  gridFit: 'cover',
  listThumbSize: 48,
  listFit: 'cover',
  carouselThumbSize: 32,
  carouselFit: 'cover',
  detailPanelWidth: 240,
  detailSections: Object.freeze({
    preview: false,
    details: true,
    location: true,
    people: true,
    ai: true,
  }),
  recentLocations: Object.freeze([]) as unknown as RecentLocation[],
  recentSearches: Object.freeze([]) as unknown as string[],
  welcomed: false,
  aiEnabled: false,
  faceClusterEpsilon: 0.3,
  faceMinSize: 0.003,
  renameTemplate: 'yyyy-MM-dd HH.mm',
  renameTimezone: '',
  expandedFolders: Object.freeze([]) as unknown as string[],
  actionButtonMode: 'both',
  sidebarOpen: false,
  detailPanelOpen: true,
});

export const preferenceKeys = Object.keys(defaultPreferences) as PreferenceKey[];

export function isPreferenceKey(key: string): key is PreferenceKey {
  return Object.hasOwn(defaultPreferences, key);
}

/** A fresh copy of the defaults that shares no list or object with them. */
export function copyDefaults(): Preferences {
  return structuredClone(defaultPreferences) as Preferences;
}
