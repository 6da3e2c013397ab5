import { assert } from './assert';

/** n as a percentage of d, unrounded and unclamped; 0 when d is 0. */
export function percent(n: number, d: number): number {
  return d === 0 ? 0 : (n / d) * 100;
}

/** The first value that no later value is strictly less than. */
export function min<T extends number | string | bigint | Date>(...values: T[]): T {
  assert(values.length > 0, 'min requires at least one value');
  let smallest = values[0] as T;
  for (let i = 1; i < values.length; i++) {
    const v = values[i] as T;
    if (v < smallest) smallest = v;
  }
  return smallest;
}
