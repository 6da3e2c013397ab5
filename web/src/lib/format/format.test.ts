import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatDateLong, formatOffset, formatRelativeTime, formatSize } from '.';

describe('formatSize', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [1024 ** 3, '1.0 GB'],
    [3.5 * 1024 ** 4, '3584.0 GB'],
  ])('%s bytes → %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatOffset', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, 'UTC+0'],
    [120, 'UTC+2'],
    [330, 'UTC+5:30'],
    [345, 'UTC+5:45'],
    [-420, 'UTC-7'],
    [-570, 'UTC-9:30'],
    [-30, 'UTC-0:30'],
    [65, 'UTC+1:05'],
  ])('%s minutes → %j', (minutes, text) => {
    expect(formatOffset(minutes)).toBe(text);
  });
});

describe('formatDateLong', () => {
  it('gives the empty text for nothing', () => {
    expect(formatDateLong(null)).toBe('');
    expect(formatDateLong(undefined)).toBe('');
    expect(formatDateLong('')).toBe('');
  });

  it('shows a camera wall time as written, in an English locale', () => {
    expect(formatDateLong('2025-01-01T10:30:00')).toBe('Jan 1, 2025, 10:30 AM');
    expect(formatDateLong('2024-07-04T09:05:59')).toBe('Jul 4, 2024, 09:05 AM');
    expect(formatDateLong('2024-12-31T23:59:59')).toBe('Dec 31, 2024, 11:59 PM');
  });

  it('keeps a wall time that falls into a daylight-saving gap of the local zone', () => {
    // 02:30 on 2024-03-31 does not exist in Paris; the camera still wrote it.
    vi.stubEnv('TZ', 'Europe/Paris');
    try {
      expect(formatDateLong('2024-03-31T02:30:00')).toBe('Mar 31, 2024, 02:30 AM');
    } finally {
      vi.unstubAllEnvs();
    }
  });

  it('shows an instant in the local zone', () => {
    const instant = '2025-01-01T10:30:00.000Z';
    const expected = new Date(instant).toLocaleString('en-US', {
      year: 'numeric',
      month: 'short',
      day: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
    });
    expect(formatDateLong(instant)).toBe(expected);
  });

  it('passes unreadable text through instead of failing', () => {
    expect(formatDateLong('not a date')).toBe('not a date');
    expect(formatDateLong('2024-02-30T10:00:00')).toBe('2024-02-30T10:00:00');
  });
});

describe('formatRelativeTime', () => {
  const now = new Date('2025-03-10T12:00:00.000Z');
  const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
  const MIN = 60_000;
  const HOUR = 60 * MIN;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ['the same moment', 0, 'just now'],
    ['59.9 seconds', 59_900, 'just now'],
    ['a future time', -5 * HOUR, 'just now'],
    ['exactly one minute', MIN, '1m ago'],
    ['59 minutes 59 seconds', 60 * MIN - 1000, '59m ago'],
    ['one hour', HOUR, '1h ago'],
    ['23 hours 59 minutes', 24 * HOUR - MIN, '23h ago'],
    ['24 hours', 24 * HOUR, 'Yesterday'],
    ['36 hours', 36 * HOUR, 'Yesterday'],
    ['47 hours', 47 * HOUR, 'Yesterday'],
    ['47 hours 59 minutes', 48 * HOUR - MIN, 'Yesterday'],
  ])('%s ago → %j', (_label, elapsed, text) => {
    expect(formatRelativeTime(ago(elapsed))).toBe(text);
  });

  it('gives the short date from 48 hours on', () => {
    expect(formatRelativeTime(ago(48 * HOUR))).toBe(
      new Date(now.getTime() - 48 * HOUR).toLocaleDateString('en-US', {
        year: 'numeric',
        month: 'short',
        day: 'numeric',
      }),
    );
    expect(formatRelativeTime('2025-01-15T12:00:00.000Z')).toBe('Jan 15, 2025');
  });
});
