/** Machine-made parts of file names: camera counters, dates written by the camera. */

const MACHINE_CHARS = /^[A-Z0-9_.-]+$/;
const LETTERS_ONLY = /^[A-Z]+$/;
const DIGITS_ONLY = /^[0-9]+$/;

/**
 * Upper-case letters, digits, "_", "." and "-" only, and neither letters only nor digits only:
 * IMG_1234, DSC01234, 20230501_120000, P1000234 and a lone "-"; not NYC, 2023, img_1234 or (2).
 */
export function isMachineToken(token: string): boolean {
  return MACHINE_CHARS.test(token) && !LETTERS_ONLY.test(token) && !DIGITS_ONLY.test(token);
}

/** The stem without machine tokens, the rest joined by single blanks. */
export function removeMachineTokens(stem: string): string {
  return stem
    .split(/\s+/)
    .filter((token) => token !== '' && !isMachineToken(token))
    .join(' ');
}
