/** The About dialog's version line. */

/** "v<version> · <date> at <time>", the build time in the user's locale. */
export function versionLine(version: string, buildTime: string, locale?: string): string {
  const when = new Date(buildTime);
  const date = when.toLocaleDateString(locale, { year: 'numeric', month: 'short', day: 'numeric' });
  const time = when.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  return `v${version} · ${date} at ${time}`;
}
