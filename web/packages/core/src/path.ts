const EXTENSION = /^(.*)(\.[^.]+)$/;
const LINE_BREAK = /[\n\r\u2028\u2029]/;

/**
 * Splits a file name into stem and extension. The extension is the last "." and the one or
 * more characters after it; ".hidden" is all extension, "name." has none. Names holding a
 * line break are never split.
 */
export function splitFilename(name: string): [stem: string, extension: string] {
  if (LINE_BREAK.test(name)) return [name, ''];
  const m = EXTENSION.exec(name);
  return m ? [m[1] as string, m[2] as string] : [name, ''];
}
