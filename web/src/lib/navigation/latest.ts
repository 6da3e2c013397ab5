/**
 * For answers that may arrive out of order: each `begin` starts a new request and returns a
 * check that stays true only while no later request has begun, so a slow answer to an older
 * input never overwrites a newer one.
 */
export function createLatestGuard(): { begin(): () => boolean } {
  let latest = 0;
  return {
    begin() {
      const mine = ++latest;
      return () => mine === latest;
    },
  };
}
