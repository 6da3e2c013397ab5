/** Date.UTC without its mapping of years 0–99 to 1900–1999. */
export function utcMillis(
  year: number,
  monthIndex: number,
  day: number,
  hour = 0,
  minute = 0,
  second = 0,
  millisecond = 0,
): number {
  // The common case without allocating a Date: Date.UTC is exact from the year 100 on.
  if (year >= 100) return Date.UTC(year, monthIndex, day, hour, minute, second, millisecond);
  const d = new Date(0);
  d.setUTCFullYear(year, monthIndex, day);
  d.setUTCHours(hour, minute, second, millisecond);
  return d.getTime();
}
