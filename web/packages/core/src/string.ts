/** Joins the values that are not null, undefined or empty text. */
export function join(
  values: ReadonlyArray<string | number | boolean | null | undefined>,
  delimiter = '',
): string {
  return values
    .filter((v) => v !== null && v !== undefined && v !== '')
    .map(String)
    .join(delimiter);
}
