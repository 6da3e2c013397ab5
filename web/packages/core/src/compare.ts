/** Three-way comparison by primitive value; texts by UTF-16 code units (case-sensitive). */
export function compare<T>(a: T, b: T): -1 | 0 | 1 {
  if (a === b) return 0;
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}
