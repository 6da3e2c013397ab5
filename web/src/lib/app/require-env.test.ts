import { afterEach, describe, expect, it } from 'vitest';
import { toast } from '$lib/toast';
import { requireEnv } from './require-env';

afterEach(() => toast.clear());

describe('requireEnv', () => {
  it('answers a set value and raises nothing', () => {
    expect(requireEnv('abc123', 'PUBLIC_GOOGLE_MAPS_API_KEY')).toBe('abc123');
    expect(toast.toasts).toEqual([]);
  });

  it('raises one error toast per call for an empty value and answers nothing', () => {
    expect(requireEnv('', 'PUBLIC_GOOGLE_MAPS_API_KEY')).toBeUndefined();
    expect(requireEnv('', 'PUBLIC_GOOGLE_MAPS_API_KEY')).toBeUndefined();
    expect(toast.toasts.map((t) => [t.level, t.message, t.timeout])).toEqual([
      [
        'error',
        'Missing environment variable: PUBLIC_GOOGLE_MAPS_API_KEY. Check .env file.',
        undefined,
      ],
      [
        'error',
        'Missing environment variable: PUBLIC_GOOGLE_MAPS_API_KEY. Check .env file.',
        undefined,
      ],
    ]);
  });
});
