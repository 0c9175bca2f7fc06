// Version texts as the service and the framework write them ("0.1.43", "v0.2.0", "0.1.43-hotfix").

function versionParts(text: string): number[] {
  return text
    .replace(/^[vV]/, '')
    .split(/[.-]/)
    .map((part) => {
      const value = Number(part);
      return Number.isFinite(value) ? value : 0;
    });
}

// 1 when a is newer than b, -1 when older, 0 when they name the same version. Orders the
// framework's version against the built-in one.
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

// Parts split at "." only: one with letters or a hyphen ("44-beta") is no number and decides
// nothing, so a pre-release of the next patch is not offered.
function offerParts(text: string): number[] {
  return text
    .replace(/^[vV]/, '')
    .split('.')
    .map((part) => (/^\d*$/.test(part) ? Number(part) : Number.NaN));
}

// Whether an offered version is newer than the running one; the banner and the settings row both
// ask this. Equal versions are not newer.
export function isNewerVersion(candidate: string, current: string): boolean {
  const offered = offerParts(candidate);
  const running = offerParts(current);
  for (let i = 0; i < Math.max(offered.length, running.length); i += 1) {
    const x = offered[i] ?? 0;
    const y = running[i] ?? 0;
    if (Number.isNaN(x) || Number.isNaN(y) || x === y) continue;
    return x > y;
  }
  return false;
}
