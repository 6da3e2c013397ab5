/** A record's own members as typed (key, value) pairs, in definition order. */
export function entriesOf<T extends object>(record: T): { [K in keyof T]: [K, T[K]] }[keyof T][] {
  return Object.entries(record) as { [K in keyof T]: [K, T[K]] }[keyof T][];
}
