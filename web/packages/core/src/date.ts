import { lookupTimezoneOffsetInMinutes } from './timezones';
import { utcMillis } from './utc';

export const ONE_SECOND = 1000;
export const ONE_MINUTE = 60 * ONE_SECOND;
export const ONE_HOUR = 60 * ONE_MINUTE;
export const ONE_DAY = 24 * ONE_HOUR;

export type DurationUnit = 'day' | 'hour' | 'minute' | 'second' | 'millisecond';

const UNITS: ReadonlyArray<[Exclude<DurationUnit, 'millisecond'>, number]> = [
  ['day', ONE_DAY],
  ['hour', ONE_HOUR],
  ['minute', ONE_MINUTE],
  ['second', ONE_SECOND],
];

function countOf(n: number, unit: string): string {
  return `${n.toLocaleString()} ${unit}${n === 1 ? '' : 's'}`;
}

/**
 * A duration as one rounded number of its largest fitting unit ("2 hours", "60 seconds").
 * The smallest unit only stops the walk: a larger unit that fits still wins.
 */
export function humanizeDuration(ms: number, smallest: DurationUnit = 'millisecond'): string {
  for (const [unit, length] of UNITS) {
    const value = ms / length;
    if (value >= 1 || unit === smallest) return countOf(Math.round(value), unit);
  }
  return countOf(Math.round(ms), 'millisecond');
}

/*
 * Capture times are camera wall times without a zone. They are carried as instants whose UTC
 * fields are that wall time, so no arithmetic or formatting here ever goes through the
 * computer's own zone (whose daylight-saving gaps would shift or skip hours).
 */

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// Tried in this order at every position; there is no escape syntax.
const TOKENS = ['yyyy', 'MMM', 'MM', 'dd', 'd', 'HH', 'hh', 'h', 'mm', 'ss', 'a'] as const;
type Token = (typeof TOKENS)[number];

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0');
}

function tokenValue(token: Token, d: Date): string {
  const hour = d.getUTCHours();
  const hour12 = hour % 12 === 0 ? 12 : hour % 12;
  switch (token) {
    case 'yyyy':
      return pad(d.getUTCFullYear(), 4);
    case 'MMM':
      return MONTHS[d.getUTCMonth()] ?? '';
    case 'MM':
      return pad(d.getUTCMonth() + 1);
    case 'dd':
      return pad(d.getUTCDate());
    case 'd':
      return String(d.getUTCDate());
    case 'HH':
      return pad(hour);
    case 'hh':
      return pad(hour12);
    case 'h':
      return String(hour12);
    case 'mm':
      return pad(d.getUTCMinutes());
    case 'ss':
      return pad(d.getUTCSeconds());
    case 'a':
      return hour < 12 ? 'AM' : 'PM';
  }
}

/** A template split into tokens and the literal text between them. */
type CompiledTemplate = ReadonlyArray<{ token: Token } | { text: string }>;

function compileTemplate(template: string): CompiledTemplate {
  const parts: ({ token: Token } | { text: string })[] = [];
  for (let i = 0; i < template.length;) {
    const token = TOKENS.find((t) => template.startsWith(t, i));
    if (token) {
      parts.push({ token });
      i += token.length;
    } else {
      parts.push({ text: template[i] as string });
      i += 1;
    }
  }
  return parts;
}

// A rename formats thousands of dates with one template: it is scanned once.
let lastTemplate: { template: string; parts: CompiledTemplate } | undefined;

/** The template with its tokens replaced by the instant's wall-time fields. */
export function formatDate(instant: Date | number, template: string): string {
  if (lastTemplate?.template !== template) {
    lastTemplate = { template, parts: compileTemplate(template) };
  }
  const d = new Date(instant);
  let out = '';
  for (const part of lastTemplate.parts)
    out += 'token' in part ? tokenValue(part.token, d) : part.text;
  return out;
}

const ISO =
  /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|[+-]\d{2}:\d{2})?$/;

const DAYS_IN_MONTH = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function isLeapYear(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

/** Days of a month (1–12) in the proleptic Gregorian calendar. */
function daysInMonth(year: number, month: number): number {
  return month === 2 && isLeapYear(year) ? 29 : (DAYS_IN_MONTH[month - 1] ?? 0);
}

/**
 * Reads an ISO 8601 date or date-time. Without an offset the text is a wall time and is
 * returned as it stands; with "Z" or "±HH:MM" the absolute instant is moved to the target
 * zone's wall time there. A date only, like a date-time, counts as a wall time. Anything
 * that is not a valid calendar date and clock time gives undefined.
 */
export function parseISOInZone(text: string, targetZone: string): Date | undefined {
  const m = ISO.exec(text);
  if (!m) return undefined;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const [hour, minute, second] = [Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0)];
  const millis = Number((m[7] ?? '').padEnd(3, '0').slice(0, 3));
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return undefined;
  if (hour > 23 || minute > 59 || second > 59) return undefined;

  const wall = utcMillis(year, month - 1, day, hour, minute, second, millis);
  const offsetText = m[8];
  if (offsetText === undefined) return new Date(wall);

  let offset = 0;
  if (offsetText !== 'Z') {
    const oh = Number(offsetText.slice(1, 3));
    const om = Number(offsetText.slice(4, 6));
    if (oh > 23 || om > 59) return undefined;
    offset = (offsetText[0] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const absolute = wall - offset * ONE_MINUTE;
  let target: number;
  try {
    target = lookupTimezoneOffsetInMinutes(targetZone, absolute);
  } catch {
    return undefined;
  }
  return new Date(absolute + target * ONE_MINUTE);
}
