/** The elements that are neither null nor undefined; false, 0 and "" stay. */
export function compact<T>(values: Iterable<T | null | undefined>): T[] {
  const out: T[] = [];
  for (const v of values) if (v !== null && v !== undefined) out.push(v);
  return out;
}

/**
 * Numbers from `from` towards `to`, inclusive. The step defaults to 1 upwards and -1
 * downwards; a zero step, or one pointing away from `to`, gives an empty list.
 */
export function sequence(from: number, to: number, step = from <= to ? 1 : -1): number[] {
  const out: number[] = [];
  if (step > 0) for (let n = from; n <= to; n += step) out.push(n);
  else if (step < 0) for (let n = from; n >= to; n += step) out.push(n);
  return out;
}
