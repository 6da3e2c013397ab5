import { utcMillis } from './utc';

/**
 * The zones the application offers, in display order, with their labels. Offsets are never
 * stored: they come from the engine's zone rules, which in the webview can be older than
 * Node's (Debian 12's still has Asia/Almaty at +6, Cairo without summer time and Fiji with it).
 */
export const TIMEZONE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  UTC: 'Coordinated Universal Time',
  'America/St_Johns': "Newfoundland Time - St. John's",
  'America/Halifax': 'Atlantic Time - Halifax, Puerto Rico',
  'America/New_York': 'Eastern Time - New York, Toronto',
  'America/Chicago': 'Central Time - Chicago, Mexico City',
  'America/Denver': 'Mountain Time - Denver, Phoenix',
  'America/Los_Angeles': 'Pacific Time - Los Angeles, San Francisco',
  'America/Anchorage': 'Alaska Time - Anchorage',
  'Pacific/Honolulu': 'Hawaii Time - Honolulu',
  'America/Lima': 'Peru Time - Lima, Bogotá, Quito',
  'America/Santiago': 'Chile Time - Santiago',
  'America/Sao_Paulo': 'Brasília Time - São Paulo, Rio de Janeiro',
  'America/Argentina/Buenos_Aires': 'Argentina Time - Buenos Aires',
  'Atlantic/Reykjavik': 'Western European Time - Reykjavik',
  'Europe/London': 'British Time - London, Dublin',
  'Europe/Paris': 'Central European Time - Paris, Madrid, Rome',
  'Europe/Berlin': 'Central European Time - Berlin, Amsterdam, Vienna',
  'Europe/Athens': 'Eastern European Time - Athens, Helsinki, Bucharest',
  'Europe/Moscow': 'Moscow Time - Moscow, Istanbul',
  'Africa/Lagos': 'West Africa Time - Lagos, Kinshasa',
  'Africa/Cairo': 'Eastern European Time - Cairo',
  'Africa/Johannesburg': 'South Africa Time - Johannesburg, Cape Town',
  'Africa/Nairobi': 'East Africa Time - Nairobi, Addis Ababa',
  'Asia/Jerusalem': 'Israel Time - Jerusalem, Tel Aviv',
  'Asia/Riyadh': 'Arabia Time - Riyadh, Kuwait',
  'Asia/Tehran': 'Iran Time - Tehran',
  'Asia/Dubai': 'Gulf Time - Dubai, Abu Dhabi',
  'Asia/Karachi': 'Pakistan Time - Karachi',
  'Asia/Kolkata': 'India Time - Mumbai, Delhi, Kolkata',
  'Asia/Kathmandu': 'Nepal Time - Kathmandu',
  'Asia/Almaty': 'Kazakhstan Time - Almaty, Astana',
  'Asia/Dhaka': 'Bangladesh Time - Dhaka',
  'Asia/Thimphu': 'Bhutan Time - Thimphu',
  'Asia/Bangkok': 'Indochina Time - Bangkok, Hanoi, Jakarta',
  'Asia/Ho_Chi_Minh': 'Vietnam Time - Ho Chi Minh City',
  'Asia/Shanghai': 'China Time - Beijing, Shanghai, Hong Kong',
  'Asia/Singapore': 'Singapore Time - Singapore, Kuala Lumpur',
  'Asia/Manila': 'Philippines Time - Manila',
  'Asia/Tokyo': 'Japan Time - Tokyo, Seoul',
  'Asia/Vladivostok': 'Vladivostok Time - Vladivostok',
  'Asia/Yekaterinburg': 'Yekaterinburg Time - Yekaterinburg',
  'Australia/Perth': 'Australian Western Time - Perth',
  'Australia/Sydney': 'Australian Eastern Time - Sydney, Melbourne',
  'Pacific/Fiji': 'Fiji Time - Suva',
  'Pacific/Auckland': 'New Zealand Time - Auckland',
});

const formatters = new Map<string, Intl.DateTimeFormat>();

// Constructing a formatter is costly and a zone list asks for dozens of offsets at once.
function formatterFor(zone: string): Intl.DateTimeFormat {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      // Without the era, the year 1 BC (astronomical year 0) would read as 1 AD.
      era: 'short',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    });
    formatters.set(zone, f);
  }
  return f;
}

function toMillis(instant: Date | number): number {
  return typeof instant === 'number' ? instant : instant.getTime();
}

/**
 * The zone's offset from UTC at the instant, in whole minutes, daylight saving included.
 * Throws a RangeError for a zone the platform does not know.
 */
export function lookupTimezoneOffsetInMinutes(
  zone: string,
  instant: Date | number = Date.now(),
): number {
  const ms = toMillis(instant);
  const fields: Record<string, number> = {};
  let beforeChrist = false;
  for (const part of formatterFor(zone).formatToParts(ms)) {
    if (part.type === 'era') beforeChrist = part.value === 'BC';
    else if (part.type !== 'literal') fields[part.type] = Number(part.value);
  }
  const year = fields.year ?? NaN;
  const wall = utcMillis(
    beforeChrist ? 1 - year : year,
    (fields.month ?? NaN) - 1,
    fields.day ?? NaN,
    (fields.hour ?? NaN) % 24,
    fields.minute,
    fields.second,
  );
  // The formatter drops milliseconds, so compare against the instant's whole second.
  const second = Math.floor(ms / 1000) * 1000;
  return Math.round((wall - second) / 60000);
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

/** "UTC" for 0, otherwise "UTC+9", "UTC+5:30", "UTC-7". */
export function formatUTCOffset(offset: number): string {
  if (offset === 0) return 'UTC';
  const abs = Math.abs(offset);
  const hours = Math.floor(abs / 60);
  const minutes = abs % 60;
  return `UTC${offset > 0 ? '+' : '-'}${hours}${minutes ? `:${pad2(minutes)}` : ''}`;
}

/** "(UTC+01:00) Central European Time - Paris, Madrid, Rome"; the zone name when unlabelled. */
export function formatTimezoneFull(zone: string, instant: Date | number = Date.now()): string {
  const offset = lookupTimezoneOffsetInMinutes(zone, instant);
  const abs = Math.abs(offset);
  const sign = offset < 0 ? '-' : '+';
  const label = Object.hasOwn(TIMEZONE_LABELS, zone) ? TIMEZONE_LABELS[zone] : zone;
  return `(UTC${sign}${pad2(Math.floor(abs / 60))}:${pad2(abs % 60)}) ${label}`;
}

/** The table's zones ordered by their offset now, then by name in the user's collation. */
export function getAvailableTimezones(): string[] {
  const now = Date.now();
  return Object.keys(TIMEZONE_LABELS)
    .map((zone) => ({ zone, offset: lookupTimezoneOffsetInMinutes(zone, now) }))
    .sort((a, b) => a.offset - b.offset || a.zone.localeCompare(b.zone))
    .map((z) => z.zone);
}

/** The table's zones, in table order, whose offset at the instant is exactly `offset`. */
export function findMatchingIANATimezones(
  offset: number,
  instant: Date | number = Date.now(),
): string[] {
  return Object.keys(TIMEZONE_LABELS).filter(
    (zone) => lookupTimezoneOffsetInMinutes(zone, instant) === offset,
  );
}

/** The zone the system's date formatting reports as its own. */
export function getCurrentTimezone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone;
}
