/** Display texts for sizes, dates, elapsed times and UTC offsets. */
import { ONE_DAY, ONE_HOUR, ONE_MINUTE, parseISOInZone } from '@korvo/core';

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

/** "1023 B", "1.5 KB", "1.0 MB", "2.3 GB"; the empty text for nothing. */
export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return '';
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(1)} GB`;
}

const LONG_DATE: Intl.DateTimeFormatOptions = {
  year: 'numeric',
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
};

const SHORT_DATE: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'short', day: 'numeric' };

// A date or date-time with no "Z" and no offset: a camera's wall time.
const ZONE_FREE = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?$/;

function isValid(date: Date | undefined): date is Date {
  return date !== undefined && !Number.isNaN(date.getTime());
}

/**
 * "Jan 1, 2025, 10:30 AM" in the user's locale; the empty text for nothing. A zone-free text is
 * a wall time and is shown exactly as written, whatever zone the computer is in; a text with
 * a zone is an instant and is shown in the computer's zone. Unreadable text is shown as is.
 */
export function formatDateLong(iso: string | null | undefined): string {
  if (!iso) return '';
  if (ZONE_FREE.test(iso)) {
    const wall = parseISOInZone(iso, 'UTC');
    return isValid(wall) ? wall.toLocaleString(undefined, { ...LONG_DATE, timeZone: 'UTC' }) : iso;
  }
  const instant = new Date(iso);
  return isValid(instant) ? instant.toLocaleString(undefined, LONG_DATE) : iso;
}

/**
 * Time since an instant: "just now" (also for a future time), "12m ago", "5h ago",
 * "Yesterday" (24 to under 48 hours), then the short date ("Jan 15, 2025"). Units are floored.
 */
export function formatRelativeTime(iso: string): string {
  const then = new Date(iso);
  if (!isValid(then)) return iso;
  const elapsed = Date.now() - then.getTime();
  if (elapsed < ONE_MINUTE) return 'just now';
  if (elapsed < ONE_HOUR) return `${Math.floor(elapsed / ONE_MINUTE)}m ago`;
  if (elapsed < ONE_DAY) return `${Math.floor(elapsed / ONE_HOUR)}h ago`;
  if (elapsed < 2 * ONE_DAY) return 'Yesterday';
  return then.toLocaleDateString(undefined, SHORT_DATE);
}

/** "UTC+5:30", "UTC-7", "UTC+0"; the empty text for nothing. */
export function formatOffset(minutes: number | null | undefined): string {
  if (minutes === null || minutes === undefined) return '';
  const abs = Math.abs(minutes);
  const hours = Math.floor(abs / 60);
  const rest = abs % 60;
  const sign = minutes < 0 ? '-' : '+';
  return `UTC${sign}${hours}${rest ? `:${String(rest).padStart(2, '0')}` : ''}`;
}
