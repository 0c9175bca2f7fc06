import { describe, expect, it } from 'vitest';
import { compareVersions, isNewerVersion } from './versions';

describe('compareVersions', () => {
  it.each([
    ['0.1.44', '0.1.43', 1],
    ['0.1.9', '0.1.43', -1],
    ['0.1.43', '0.1.43.0', 0],
    ['v0.2.0', '0.1.43', 1],
    ['V1.0', 'v1.0.0', 0],
    ['0.1.43-hotfix', '0.1.43', 0],
    ['0.1.43-2', '0.1.43', 1],
    ['0.1.x', '0.1.0', 0],
    ['', '0', 0],
    ['10.0.0', '9.99.99', 1],
  ])('%s against %s gives %i', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });
});

describe('isNewerVersion', () => {
  it.each([
    ['0.1.44', true],
    ['0.2', true],
    ['1.0.0', true],
    ['v0.2.0', true],
    // A leading "v" does not hide a newer major version.
    ['v1.0.0', true],
    ['0.1.43', false],
    ['0.1.43.0', false],
    ['0.1.9', false],
    ['0.1.43-hotfix', false],
    // Pre-releases: a part with letters or a hyphen decides nothing.
    ['0.1.44-beta', false],
    ['0.2.0-beta', true],
    ['0.1.x.1', true],
    ['0.1.', false],
    ['0.1.1e3', false],
    ['', false],
  ])('offer %s against 0.1.43 is newer: %s', (offer, expected) => {
    expect(isNewerVersion(offer, '0.1.43')).toBe(expected);
  });
});

describe('isNewerVersion of the running version', () => {
  it.each([
    ['0.1.44', '0.1.43-beta', false],
    ['0.2.0', '0.1.43-beta', true],
    ['0.1.44', 'v0.1.43', true],
  ])('offer %s against %s is newer: %s', (offer, current, expected) => {
    expect(isNewerVersion(offer, current)).toBe(expected);
  });
});
