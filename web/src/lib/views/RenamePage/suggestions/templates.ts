/** Date templates of Magic Rename. */

/** No date in the name (shown as "None"). */
export const TEMPLATE_NONE = '';

/** Only zero-padded number tokens, so the names sort chronologically as plain text. */
export const TEMPLATE_PRESETS = [
  'yyyy-MM-dd HH.mm',
  'yyyy-MM-dd HH.mm.ss',
  'yyyyMMdd_HHmmss',
] as const;

export function isPresetTemplate(template: string): boolean {
  return (TEMPLATE_PRESETS as readonly string[]).includes(template);
}

/** A stored template that is neither None nor a preset falls back to None. */
export function normalizeTemplate(template: string): string {
  return isPresetTemplate(template) ? template : TEMPLATE_NONE;
}
