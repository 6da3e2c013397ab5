/**
 * The clock-correction controls of a photo row. Capture times are camera wall times: their
 * hour, minutes and date are read and shifted as UTC fields, never through the computer's zone.
 */
import { ONE_DAY, ONE_MINUTE, parseISOInZone } from '@korvo/core';

const MINUTES_PER_DAY = 1440;
const DAYS_AROUND = 2;

export interface ClockOption {
  /** Hour 0-23 in the hour list, day offset from the capture date in the date list. */
  value: number;
  label: string;
  original: boolean;
}

export interface ClockControls {
  /** The capture time as a locale time. */
  captureLabel: string;
  hours: ClockOption[];
  dates: ClockOption[];
  /** The hour of the corrected time; undefined while the group has no correction. */
  selectedHour: number | undefined;
  /** The day offset of the corrected time (0 without a correction). */
  selectedDate: number;
}

const timeFormat = new Intl.DateTimeFormat(undefined, {
  hour: 'numeric',
  minute: '2-digit',
  timeZone: 'UTC',
});
const dateFormat = new Intl.DateTimeFormat(undefined, {
  month: 'short',
  day: 'numeric',
  timeZone: 'UTC',
});

/** The capture time as an instant whose UTC fields are the wall time; undefined if unreadable. */
export function captureInstant(takenAt: string): Date | undefined {
  return parseISOInZone(takenAt, 'UTC');
}

function dayNumber(d: Date): number {
  return Math.floor(d.getTime() / ONE_DAY);
}

/** The corrected time's day offset from the capture date and its hour. */
export function correctedClock(capture: Date, clockDelta: number | undefined) {
  const corrected = new Date(capture.getTime() + (clockDelta ?? 0) * ONE_MINUTE);
  return {
    dayOffset: dayNumber(corrected) - dayNumber(capture),
    hour: corrected.getUTCHours(),
  };
}

export function clockControls(capture: Date, clockDelta: number | undefined): ClockControls {
  const captureHour = capture.getUTCHours();
  const hours: ClockOption[] = [];
  for (let hour = 0; hour < 24; hour++) {
    const at = new Date(capture.getTime() + (hour - captureHour) * 60 * ONE_MINUTE);
    const original = hour === captureHour;
    hours.push({
      value: hour,
      label: timeFormat.format(at) + (original ? ' (original)' : ''),
      original,
    });
  }
  const dates: ClockOption[] = [];
  for (let offset = -DAYS_AROUND; offset <= DAYS_AROUND; offset++) {
    const at = new Date(capture.getTime() + offset * ONE_DAY);
    const original = offset === 0;
    dates.push({
      value: offset,
      label: dateFormat.format(at) + (original ? ' (original)' : ''),
      original,
    });
  }
  const corrected = correctedClock(capture, clockDelta);
  return {
    captureLabel: timeFormat.format(capture),
    hours,
    dates,
    selectedHour: clockDelta === undefined ? undefined : corrected.hour,
    selectedDate: clockDelta === undefined ? 0 : corrected.dayOffset,
  };
}

/** The correction after picking an hour: the shown date is kept. */
export function deltaForHour(capture: Date, clockDelta: number | undefined, hour: number): number {
  const dayOffset = clockDelta === undefined ? 0 : correctedClock(capture, clockDelta).dayOffset;
  return dayOffset * MINUTES_PER_DAY + (hour - capture.getUTCHours()) * 60;
}

/** The correction after picking a date: the shown hour (the capture hour at first) is kept. */
export function deltaForDate(
  capture: Date,
  clockDelta: number | undefined,
  dayOffset: number,
): number {
  const hour =
    clockDelta === undefined ? capture.getUTCHours() : correctedClock(capture, clockDelta).hour;
  return dayOffset * MINUTES_PER_DAY + (hour - capture.getUTCHours()) * 60;
}
