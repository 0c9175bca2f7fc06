// The share of the account's storage that the backups fill, in percent, at most 100. With no space
// granted anything stored fills it; nothing stored leaves the gauge empty.
export function usedShare(totalSize: number, storageLimit: number): number {
  if (!(totalSize > 0) || !(storageLimit >= 0)) return 0;
  return Math.min((totalSize / storageLimit) * 100, 100);
}

export const GAUGE_RADIUS = 45;
export const GAUGE_CIRCUMFERENCE = 2 * Math.PI * GAUGE_RADIUS;

// Dash lengths of the gauge arc for a share in percent: [drawn, gap].
export function gaugeDash(percent: number): [number, number] {
  const drawn = (Math.min(Math.max(percent, 0), 100) / 100) * GAUGE_CIRCUMFERENCE;
  return [drawn, GAUGE_CIRCUMFERENCE - drawn];
}
