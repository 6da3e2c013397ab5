/** The guard for the build settings a feature cannot do without. */
import { toast } from '$lib/toast';

/**
 * The value when it is not empty. Otherwise an error toast names the missing setting and the
 * answer is nothing, so the caller gives up quietly; every such call raises its own toast.
 */
export function requireEnv(value: string, name: string): string | undefined {
  if (value) return value;
  toast.error(`Missing environment variable: ${name}. Check .env file.`);
  return undefined;
}
