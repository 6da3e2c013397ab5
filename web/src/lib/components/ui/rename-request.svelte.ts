/** A request to rename an item in place (the F2 key), answered by the name that shows it. */

let pending = $state<string | undefined>();

export function requestRename(path: string): void {
  pending = path;
}

/** The path waiting to be renamed, if any (reactive). */
export function pendingRename(): string | undefined {
  return pending;
}

export function clearRenameRequest(): void {
  pending = undefined;
}
