import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  findMatchingIANATimezones,
  formatTimezoneFull,
  formatUTCOffset,
  getAvailableTimezones,
  getCurrentTimezone,
  lookupTimezoneOffsetInMinutes,
  TIMEZONE_LABELS,
} from './timezones';

const JANUARY = Date.UTC(2024, 0, 15, 12);
const JULY = Date.UTC(2024, 6, 15, 12);

describe('TIMEZONE_LABELS', () => {
  it('offers 45 zones, all known to the platform, starting with UTC', () => {
    const zones = Object.keys(TIMEZONE_LABELS);
    expect(zones).toHaveLength(45);
    expect(zones[0]).toBe('UTC');
    expect(zones.at(-1)).toBe('Pacific/Auckland');
    for (const zone of zones) expect(() => lookupTimezoneOffsetInMinutes(zone, JULY)).not.toThrow();
  });
});

describe('lookupTimezoneOffsetInMinutes', () => {
  it.each([
    ['UTC', JANUARY, 0],
    ['Europe/Paris', JANUARY, 60],
    ['Europe/Paris', JULY, 120],
    ['Asia/Kathmandu', JULY, 345],
    ['Asia/Kolkata', JANUARY, 330],
    ['America/St_Johns', JANUARY, -210],
    ['America/St_Johns', JULY, -150],
    ['America/New_York', JANUARY, -300],
    ['Pacific/Auckland', JANUARY, 780],
    ['Pacific/Auckland', JULY, 720],
    ['Australia/Sydney', JANUARY, 660],
    ['Asia/Tehran', JULY, 210],
  ])('%s at %d is %d', (zone, instant, want) => {
    expect(lookupTimezoneOffsetInMinutes(zone, instant)).toBe(want);
    expect(lookupTimezoneOffsetInMinutes(zone, new Date(instant))).toBe(want);
  });

  it('switches exactly at the transition instant', () => {
    // Europe/Paris springs forward at 01:00 UTC on 31 March 2024.
    const change = Date.UTC(2024, 2, 31, 1);
    expect(lookupTimezoneOffsetInMinutes('Europe/Paris', change - 1)).toBe(60);
    expect(lookupTimezoneOffsetInMinutes('Europe/Paris', change)).toBe(120);
  });

  it('rounds historical offsets to whole minutes', () => {
    // Paris mean time, before 1911, was UTC+0:09:21.
    expect(lookupTimezoneOffsetInMinutes('Europe/Paris', Date.UTC(1900, 0, 1))).toBe(9);
  });

  it('reads instants before the year 1 in the right year', () => {
    // Without the era the year 1 BC reads as 1 AD, 366 days later.
    const yearZero = Date.parse('0000-01-01T00:00:00Z');
    expect(lookupTimezoneOffsetInMinutes('UTC', yearZero)).toBe(0);
    expect(lookupTimezoneOffsetInMinutes('Europe/Paris', yearZero)).toBe(9);
    expect(lookupTimezoneOffsetInMinutes('UTC', Date.parse('-000100-06-15T12:00:00Z'))).toBe(0);
    expect(lookupTimezoneOffsetInMinutes('UTC', Date.parse('0001-01-01T00:00:00Z'))).toBe(0);
  });

  it('throws for a zone the platform does not know', () => {
    expect(() => lookupTimezoneOffsetInMinutes('Mars/Olympus')).toThrow(RangeError);
  });
});

describe('formatUTCOffset', () => {
  it.each([
    [0, 'UTC'],
    [540, 'UTC+9'],
    [330, 'UTC+5:30'],
    [-420, 'UTC-7'],
    [-150, 'UTC-2:30'],
    [60, 'UTC+1'],
    [345, 'UTC+5:45'],
    [-570, 'UTC-9:30'],
    [30, 'UTC+0:30'],
    [-30, 'UTC-0:30'],
    [780, 'UTC+13'],
  ])('%d → %s', (offset, want) => {
    expect(formatUTCOffset(offset)).toBe(want);
  });
});

describe('formatTimezoneFull', () => {
  it.each([
    ['UTC', JANUARY, '(UTC+00:00) Coordinated Universal Time'],
    ['Europe/Paris', JANUARY, '(UTC+01:00) Central European Time - Paris, Madrid, Rome'],
    ['Europe/Paris', JULY, '(UTC+02:00) Central European Time - Paris, Madrid, Rome'],
    ['America/St_Johns', JANUARY, "(UTC-03:30) Newfoundland Time - St. John's"],
    ['Asia/Kathmandu', JULY, '(UTC+05:45) Nepal Time - Kathmandu'],
    ['Europe/Lisbon', JANUARY, '(UTC+00:00) Europe/Lisbon'],
    ['America/Phoenix', JULY, '(UTC-07:00) America/Phoenix'],
  ])('%s', (zone, instant, want) => {
    expect(formatTimezoneFull(zone, instant)).toBe(want);
  });

  it('does not take labels from the prototype chain', () => {
    expect(formatTimezoneFull('UTC', JANUARY)).not.toContain('function');
    expect(() => formatTimezoneFull('toString', JANUARY)).toThrow(RangeError);
  });
});

describe('findMatchingIANATimezones', () => {
  it.each([
    [60, JANUARY, ['Europe/Paris', 'Europe/Berlin', 'Africa/Lagos']],
    [60, JULY, ['Europe/London', 'Africa/Lagos']],
    [0, JULY, ['UTC', 'Atlantic/Reykjavik']],
    [345, JULY, ['Asia/Kathmandu']],
    [-600, JANUARY, ['Pacific/Honolulu']],
    [123, JULY, []],
  ])('%d at %d', (offset, instant, want) => {
    expect(findMatchingIANATimezones(offset, instant)).toEqual(want);
  });
});

describe('getAvailableTimezones', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('orders the zones by their offset now, then by name', () => {
    vi.setSystemTime(JANUARY);
    const zones = getAvailableTimezones();
    expect(zones).toHaveLength(45);
    expect(zones[0]).toBe('Pacific/Honolulu');
    expect(zones.at(-1)).toBe('Pacific/Auckland');
    const offsets = zones.map((z) => lookupTimezoneOffsetInMinutes(z, JANUARY));
    expect(offsets).toEqual([...offsets].sort((a, b) => a - b));
    const at60 = zones.filter((z) => lookupTimezoneOffsetInMinutes(z, JANUARY) === 60);
    expect(at60).toEqual(['Africa/Lagos', 'Europe/Berlin', 'Europe/Paris']);
  });

  it('depends on the date it is computed for', () => {
    vi.setSystemTime(JULY);
    const zones = getAvailableTimezones();
    // In the northern summer London (+60) sorts after UTC and Reykjavik (0).
    expect(zones.indexOf('Europe/London')).toBeGreaterThan(zones.indexOf('Atlantic/Reykjavik'));
    // Auckland and Fiji are both +720 then: the name decides.
    expect(zones.slice(-2)).toEqual(['Pacific/Auckland', 'Pacific/Fiji']);
    expect(zones.indexOf('America/Anchorage')).toBeLessThan(zones.indexOf('America/Los_Angeles'));
  });
});

describe('getCurrentTimezone', () => {
  it("is the system's own zone", () => {
    expect(getCurrentTimezone()).toBe(process.env.TZ);
  });
});
