export { Result, messageOf } from './result';
export type { App, Success, Failure, TryResult } from './result';
export { assert, AssertError } from './assert';
export {
  ONE_SECOND,
  ONE_MINUTE,
  ONE_HOUR,
  ONE_DAY,
  humanizeDuration,
  formatDate,
  parseISOInZone,
} from './date';
export type { DurationUnit } from './date';
export {
  TIMEZONE_LABELS,
  lookupTimezoneOffsetInMinutes,
  formatUTCOffset,
  formatTimezoneFull,
  getAvailableTimezones,
  findMatchingIANATimezones,
  getCurrentTimezone,
} from './timezones';
export { percent, min } from './math';
export { splitFilename } from './path';
export { compare } from './compare';
export { entriesOf } from './object';
export { compact, sequence } from './array';
export { join } from './string';
export { RateEstimator } from './rate-estimator';
