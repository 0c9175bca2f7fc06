// Version texts as the service and the framework write them ("0.1.43", "v0.2.0", "0.1.43-hotfix").
// One comparison serves every place that asks whether a version is newer.

function versionParts(text: string): number[] {
  return text
    .replace(/^[vV]/, '')
    .split(/[.-]/)
    .map((part) => {
      const value = Number(part);
      return Number.isFinite(value) ? value : 0;
    });
}

// 1 when a is newer than b, -1 when older, 0 when they name the same version.
export function compareVersions(a: string, b: string): number {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const x = left[i] ?? 0;
    const y = right[i] ?? 0;
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

// Equal versions are not newer.
export function isNewerVersion(candidate: string, current: string): boolean {
  return compareVersions(candidate, current) > 0;
}
