/** The two halves of a text, split at ⌈length ÷ 2⌉. */
export function splitMiddle(text: string): [string, string] {
  const half = Math.ceil(text.length / 2);
  return [text.slice(0, half), text.slice(half)];
}
