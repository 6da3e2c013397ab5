let open = $state(0);

/** Whether any dialog is open; keyboard shortcuts of the pages stay quiet while one is. */
export function isDialogOpen(): boolean {
  return open > 0;
}

/** Counts a dialog as open until the returned function is called. */
export function trackOpenDialog(): () => void {
  open++;
  let closed = false;
  return () => {
    if (closed) return;
    closed = true;
    open--;
  };
}
