import { describe, expect, it } from 'vitest';
import {
  formatDate,
  humanizeDuration,
  ONE_DAY,
  ONE_HOUR,
  ONE_MINUTE,
  ONE_SECOND,
  parseISOInZone,
} from './date';

const WALL = 'yyyy-MM-dd HH:mm:ss';

describe('pinned time zone', () => {
  // These tables run once per zone; make sure the pin actually reached the engine.
  it('is the zone of this run', () => {
    const tz = process.env.TZ;
    expect(tz).toBeTruthy();
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(tz);
    const januaryOffset = { UTC: 0, 'Europe/Paris': -60, 'America/New_York': 300 }[tz as string];
    if (januaryOffset !== undefined) {
      expect(new Date(2024, 0, 15).getTimezoneOffset()).toBe(januaryOffset);
    }
  });
});

describe('time constants', () => {
  it('are milliseconds', () => {
    expect([ONE_SECOND, ONE_MINUTE, ONE_HOUR, ONE_DAY]).toEqual([1000, 60000, 3600000, 86400000]);
  });
});

describe('humanizeDuration', () => {
  it.each([
    [0, undefined, '0 milliseconds'],
    [1, undefined, '1 millisecond'],
    [999, undefined, '999 milliseconds'],
    [999.5, undefined, '1,000 milliseconds'],
    [1000, undefined, '1 second'],
    [5000, undefined, '5 seconds'],
    [59600, undefined, '60 seconds'],
    [65000, undefined, '1 minute'],
    [3665000, undefined, '1 hour'],
    [5400000, undefined, '2 hours'],
    [90000000, undefined, '1 day'],
    [20000, 'minute', '0 minutes'],
    [30000, 'minute', '1 minute'],
    [7200000, 'minute', '2 hours'],
    [7200000, 'day', '0 days'],
    [43200000, 'day', '1 day'],
    [500, 'second', '1 second'],
    [499, 'second', '0 seconds'],
    [1000 * ONE_DAY, undefined, '1,000 days'],
  ] as const)('%d ms, smallest %s → %s', (ms, unit, want) => {
    // Grouping follows the user's locale; these runs use an English one.
    expect(humanizeDuration(ms, unit)).toBe(want);
  });
});

describe('formatDate', () => {
  // 4 July 2024, 14:30:05 as a camera wall time.
  const example = parseISOInZone('2024-07-04T14:30:05', 'UTC') as Date;

  it.each([
    ['yyyy-MM-dd HH.mm', '2024-07-04 14.30'],
    ['yyyyMMdd_HHmmss', '20240704_143005'],
    ['yyyy-MM-dd HH.mm.ss', '2024-07-04 14.30.05'],
    ['d MMM yyyy, h:mm a', '4 Jul 2024, 2:30 PM'],
    ['hh', '02'],
    ['MMMM', 'JulM'],
    ['yy M H m s', 'yy M H m s'],
    ['Today', 'To4PMy'],
    ['', ''],
    ['---', '---'],
  ])('%j → %j', (template, want) => {
    expect(formatDate(example, template)).toBe(want);
  });

  it.each([
    ['2024-07-04T00:15:00', '12 12 AM'],
    ['2024-07-04T12:00:00', '12 12 PM'],
    ['2024-07-04T11:59:59', '11 11 AM'],
    ['2024-07-04T23:00:00', '11 11 PM'],
  ])('12-hour clock at %s', (text, want) => {
    expect(formatDate(parseISOInZone(text, 'UTC') as Date, 'hh h a')).toBe(want);
  });

  it('accepts epoch milliseconds', () => {
    expect(formatDate(0, 'yyyy-MM-dd HH:mm:ss')).toBe('1970-01-01 00:00:00');
  });
});

describe('parseISOInZone', () => {
  it.each(['UTC', 'Europe/Paris', 'Asia/Tokyo', 'America/St_Johns'])(
    'keeps a wall time without offset as written (target %s)',
    (zone) => {
      const d = parseISOInZone('2024-07-04T14:30:00', zone);
      expect(formatDate(d as Date, WALL)).toBe('2024-07-04 14:30:00');
    },
  );

  it.each([
    ['2024-07-04T14:30:00+09:00', 'Europe/Paris', '2024-07-04 07:30:00'],
    ['2024-07-04T14:30:00Z', 'Europe/Paris', '2024-07-04 16:30:00'],
    ['2024-01-15T14:30:00Z', 'Europe/Paris', '2024-01-15 15:30:00'],
    ['2024-07-04T14:30:00-07:00', 'UTC', '2024-07-04 21:30:00'],
    ['2024-07-04T14:30:00+05:45', 'Asia/Kolkata', '2024-07-04 14:15:00'],
    ['2024-07-04T23:30:00Z', 'Asia/Tokyo', '2024-07-05 08:30:00'],
    ['2024-01-01T02:00:00+02:00', 'America/New_York', '2023-12-31 19:00:00'],
  ])('%s in %s → %s', (text, zone, want) => {
    expect(formatDate(parseISOInZone(text, zone) as Date, WALL)).toBe(want);
  });

  it('reads a date alone as a wall-time midnight, not as UTC midnight', () => {
    expect(formatDate(parseISOInZone('2024-07-04', 'Asia/Tokyo') as Date, WALL)).toBe(
      '2024-07-04 00:00:00',
    );
  });

  it('keeps times inside a daylight-saving gap of any zone', () => {
    // 02:30 does not exist on these days in New York and Paris respectively.
    for (const text of ['2024-03-10T02:30:00', '2024-03-31T02:30:00']) {
      const d = parseISOInZone(text, 'UTC') as Date;
      expect(formatDate(d, 'yyyy-MM-ddTHH:mm:ss')).toBe(text);
    }
  });

  it('shifts by exact minutes across a daylight-saving change', () => {
    const d = parseISOInZone('2024-03-10T01:30:00', 'UTC') as Date;
    expect(formatDate(new Date(d.getTime() + 60 * ONE_MINUTE), WALL)).toBe('2024-03-10 02:30:00');
    const autumn = parseISOInZone('2024-10-27T02:30:00', 'UTC') as Date;
    expect(formatDate(new Date(autumn.getTime() + ONE_DAY), WALL)).toBe('2024-10-28 02:30:00');
  });

  it('reads seconds, fractions and the blank separator', () => {
    expect(parseISOInZone('2024-07-04T14:30', 'UTC')?.toISOString()).toBe(
      '2024-07-04T14:30:00.000Z',
    );
    expect(parseISOInZone('2024-07-04T14:30:05.25', 'UTC')?.toISOString()).toBe(
      '2024-07-04T14:30:05.250Z',
    );
    expect(parseISOInZone('2024-07-04 14:30:05', 'UTC')?.toISOString()).toBe(
      '2024-07-04T14:30:05.000Z',
    );
  });

  it('knows the leap days of the Gregorian calendar', () => {
    expect(parseISOInZone('2000-02-29T00:00:00', 'UTC')?.toISOString()).toBe(
      '2000-02-29T00:00:00.000Z',
    );
  });

  it('handles years below 100 as written', () => {
    expect(formatDate(parseISOInZone('0024-02-29T10:00:00', 'UTC') as Date, WALL)).toBe(
      '0024-02-29 10:00:00',
    );
  });

  it.each([
    ['0000-01-01T00:00:00Z', 'UTC', '0000-01-01 00:00:00'],
    ['0000-02-29T12:00:00Z', 'UTC', '0000-02-29 12:00:00'],
    ['0000-01-01T00:00:00Z', 'Asia/Tokyo', '0000-01-01 09:19:00'],
    ['0001-01-01T00:00:00+01:00', 'UTC', '0000-12-31 23:00:00'],
    ['0099-12-31T23:00:00Z', 'UTC', '0099-12-31 23:00:00'],
  ])('keeps the year 0 and its neighbours: %s in %s', (text, zone, want) => {
    expect(formatDate(parseISOInZone(text, zone) as Date, WALL)).toBe(want);
  });

  it.each([
    '',
    'unknown',
    'not a date',
    '2024-13-01T00:00:00',
    '2024-02-30T00:00:00',
    '2023-02-29',
    '1900-02-29',
    '2024-07-04T24:00:00',
    '2024-07-04T14:60:00',
    '2024-07-04T14:30:60',
    '2024:07:04 14:30:00',
    '2024-07-04T14:30:00+0900',
    '2024-07-04T14:30:00+9:00',
    '2024-07-04T14:30:00+24:00',
    '2024-07-04T14:30:00 ',
    '20240704',
  ])('gives nothing for %j', (text) => {
    expect(parseISOInZone(text, 'UTC')).toBeUndefined();
  });

  it('gives nothing rather than failing for an unknown target zone', () => {
    expect(parseISOInZone('2024-07-04T14:30:00Z', 'Mars/Olympus')).toBeUndefined();
  });
});
