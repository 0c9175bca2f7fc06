import { describe, expect, it } from 'vitest';
import { GAUGE_CIRCUMFERENCE, gaugeDash, usedShare } from './usage';

const GiB = 1024 ** 3;

describe('usedShare', () => {
  it.each([
    ['nothing stored', 0, 10 * GiB, 0],
    ['a quarter', 2.5 * GiB, 10 * GiB, 25],
    ['above the limit', 12 * GiB, 10 * GiB, 100],
    ['no space granted', GiB, 0, 100],
    ['nothing stored, no space granted', 0, 0, 0],
  ])('%s', (_, size, limit, share) => {
    expect(usedShare(size, limit)).toBeCloseTo(share, 6);
  });
});

describe('gaugeDash', () => {
  it('draws the share of the circle and leaves the rest as the gap', () => {
    const [drawn, gap] = gaugeDash(25);
    expect(drawn).toBeCloseTo(GAUGE_CIRCUMFERENCE / 4, 6);
    expect(drawn + gap).toBeCloseTo(GAUGE_CIRCUMFERENCE, 6);
    expect(gaugeDash(100)[1]).toBeCloseTo(0, 6);
  });
});
