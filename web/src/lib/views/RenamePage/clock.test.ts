import { describe, expect, it } from 'vitest';
import type { CameraInfo, CameraStatus } from './cameras';
import { captureInstant, clockControls, deltaForDate, deltaForHour } from './clock';
import { cameraStatusLine, formatCorrection } from './status';

// Run under UTC, Paris and New York: a wall time across a daylight-saving change must not move.
const time = (h: number, m: number) =>
  new Intl.DateTimeFormat(undefined, {
    hour: 'numeric',
    minute: '2-digit',
    timeZone: 'UTC',
  }).format(Date.UTC(2000, 0, 1, h, m));

describe('clock-correction controls', () => {
  it('walks the hour and date picks of a photo taken at 10:15', () => {
    const capture = captureInstant('2024-07-04T10:15:00')!;
    const start = clockControls(capture, undefined);
    expect(start.captureLabel).toBe(time(10, 15));
    expect(start.selectedHour).toBeUndefined();
    expect(start.hours).toHaveLength(24);
    expect(start.hours[10]).toEqual({
      value: 10,
      label: `${time(10, 15)} (original)`,
      original: true,
    });
    expect(start.hours[9]?.label).toBe(time(9, 15));
    expect(start.dates.map((d) => d.value)).toEqual([-2, -1, 0, 1, 2]);
    expect(start.dates[2]?.label).toMatch(/4.*\(original\)$/);

    const early = deltaForHour(capture, undefined, 9);
    expect(early).toBe(-60);
    const shown = clockControls(capture, early);
    expect([shown.selectedHour, shown.selectedDate]).toEqual([9, 0]);
    const nextDay = deltaForDate(capture, early, 1);
    expect(nextDay).toBe(1380);
    expect([
      clockControls(capture, nextDay).selectedHour,
      clockControls(capture, nextDay).selectedDate,
    ]).toEqual([9, 1]);
    // An hour picked on the shown date keeps that date.
    expect(deltaForHour(capture, nextDay, 11)).toBe(1440 + 60);
    // A date picked before any hour keeps the capture hour; the capture hour and date give 0.
    expect(deltaForDate(capture, undefined, -2)).toBe(-2880);
    expect(deltaForHour(capture, undefined, 10)).toBe(0);
  });

  it.each([
    // Hours that the computer's zone skips or repeats are plain wall times here.
    ['2024-03-31T02:30:00', 2, 30],
    ['2024-03-10T02:30:00', 2, 30],
    ['2024-11-03T01:30:00', 1, 30],
    ['2024-10-27T02:30:00', 2, 30],
  ])('reads %s as its own hour and minutes', (takenAt, hour, minute) => {
    const capture = captureInstant(takenAt)!;
    const controls = clockControls(capture, 0);
    expect(controls.captureLabel).toBe(time(hour, minute));
    expect(controls.selectedHour).toBe(hour);
    expect(controls.hours[hour]?.original).toBe(true);
    // A full day later is the same wall hour, the next date.
    expect(clockControls(capture, 1440)).toMatchObject({ selectedHour: hour, selectedDate: 1 });
  });

  it('crosses midnight backwards into the day before', () => {
    const capture = captureInstant('2024-07-04T00:15:00')!;
    expect(clockControls(capture, -60)).toMatchObject({ selectedHour: 23, selectedDate: -1 });
    expect(deltaForHour(capture, -60, 22)).toBe(-1440 + 22 * 60);
  });
});

describe('camera status lines', () => {
  const camera = (fields: Partial<CameraInfo>): CameraInfo => ({
    name: 'Canon',
    enabled: true,
    originalOffset: undefined,
    clockDelta: undefined,
    itemCount: 1,
    ...fields,
  });
  it.each<[Partial<CameraInfo>, CameraStatus, string]>([
    [{}, 'error', '1 photo · No timezone recorded — adjust the time on a photo to fix'],
    [{ itemCount: 2, clockDelta: 0 }, 'success', '2 photos · Timezone corrected by user'],
    [{ originalOffset: 540 }, 'warning', '1 photo · Recorded as UTC+9, converted to Europe/Paris'],
    [
      { originalOffset: -420, clockDelta: 60 },
      'warning',
      '1 photo · Recorded as UTC-7, converted to Europe/Paris, corrected by +1 hour',
    ],
    [{ originalOffset: 0 }, 'success', '1 photo · UTC — matches target timezone'],
    [
      { originalOffset: 330, clockDelta: -2880 },
      'success',
      '1 photo · UTC+5:30 — matches target timezone, corrected by -2 days',
    ],
    [
      { itemCount: 1234, enabled: false },
      'disabled',
      `${(1234).toLocaleString()} photos · Skipped — won't be renamed`,
    ],
  ])('%j as %s', (fields, status, line) => {
    expect(cameraStatusLine(camera(fields), status, 'Europe/Paris')).toBe(line);
  });

  it.each([
    [60, '+1 hour'],
    [-1440, '-1 day'],
    [1380, '+23 hours'],
    [-90, '-90 minutes'],
    [1, '+1 minute'],
    [2880, '+2 days'],
  ])('writes a correction of %i as %s', (minutes, text) => {
    expect(formatCorrection(minutes)).toBe(text);
  });
});
