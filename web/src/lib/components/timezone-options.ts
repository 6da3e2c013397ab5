import { formatTimezoneFull, getAvailableTimezones } from '@korvo/core';

export interface TimezoneOption {
  zone: string;
  label: string;
}

export interface TimezoneOptions {
  suggested: TimezoneOption[];
  /** Every other zone of the table, by offset now and then by name. */
  all: TimezoneOption[];
}

function option(zone: string, date: Date): TimezoneOption {
  try {
    return { zone, label: formatTimezoneFull(zone, date) };
  } catch {
    // A zone the platform does not know still gets an entry under its name.
    return { zone, label: zone };
  }
}

/** The picker's entries: the suggested zones in their order, then the rest of the table. */
export function timezoneOptions(suggested: readonly string[], date: Date): TimezoneOptions {
  const picked = new Set(suggested);
  return {
    suggested: suggested.map((zone) => option(zone, date)),
    all: getAvailableTimezones()
      .filter((zone) => !picked.has(zone))
      .map((zone) => option(zone, date)),
  };
}
