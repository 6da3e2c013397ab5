// The search filters and shortcuts the help page lists.

export interface SearchFilterHelp {
  filter: string;
  example: string;
  description: string;
}

export const SEARCH_FILTERS: readonly SearchFilterHelp[] = [
  { filter: 'in:', example: 'in:vacation', description: 'Parent folder name' },
  {
    filter: 'type:',
    example: 'type:image',
    description: 'MIME type prefix (image, video, image/jpeg)',
  },
  { filter: 'name:', example: 'name:IMG_2024', description: 'Filename substring match' },
  {
    filter: 'date:',
    example: 'date:2024',
    description: 'Date range (YYYY, YYYY-MM, or YYYY-MM-DD)',
  },
  { filter: 'person:', example: 'person:Jane', description: 'Person name' },
  { filter: 'has:', example: 'has:faces', description: 'Photos with detected faces' },
  {
    filter: 'sort:',
    example: 'sort:date:asc',
    description: 'Sort by date, name, or size (:asc / :desc)',
  },
];

// The command key reads "Ctrl" on Linux.
export const SHORTCUTS: readonly { keys: string; action: string }[] = [
  { keys: 'Ctrl+K', action: 'Focus search bar' },
  { keys: 'Esc', action: 'Close search / deselect' },
];
