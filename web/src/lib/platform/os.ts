/** Operating-system information. */
import { invoke } from '$lib/bridge';

export type Platform = 'linux' | 'macos' | 'windows' | (string & {});

/** The platform the program runs on ("linux" here). */
export function platform(): Promise<Platform> {
  return invoke<Platform>('plugin:os|platform');
}
