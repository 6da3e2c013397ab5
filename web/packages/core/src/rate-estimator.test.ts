import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RateEstimator } from './rate-estimator';

describe('RateEstimator', () => {
  let now = 0;
  const at = (ms: number) => {
    now = ms;
    vi.setSystemTime(now);
  };
  beforeEach(() => {
    vi.useFakeTimers();
    at(1_000_000);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('has no rate until two samples show an increase', () => {
    const r = new RateEstimator(15000);
    expect(r.rate).toBe(0);
    r.record(0);
    expect(r.rate).toBe(0);
    at(now + 1000);
    r.record(0);
    expect(r.rate).toBe(0);
    at(now + 1000);
    r.record(10);
    // Oldest sample (0 at t0) to newest (10 at t0+2s).
    expect(r.rate).toBe(5);
  });

  it('smooths later readings with alpha', () => {
    const r = new RateEstimator(15000, 0.5);
    r.record(0);
    at(now + 1000);
    r.record(10); // raw 10
    expect(r.rate).toBe(10);
    at(now + 1000);
    r.record(40); // raw (40 - 0) / 2 = 20 → 0.5 × 20 + 0.5 × 10
    expect(r.rate).toBe(15);
  });

  it('uses 0.15 as the default smoothing factor', () => {
    const r = new RateEstimator(15000);
    r.record(0);
    at(now + 1000);
    r.record(10);
    at(now + 1000);
    r.record(40);
    expect(r.rate).toBeCloseTo(0.15 * 20 + 0.85 * 10, 10);
  });

  it('keeps the last rate through a stall', () => {
    const r = new RateEstimator(2000, 1);
    r.record(0);
    at(now + 1000);
    r.record(4);
    expect(r.rate).toBe(4);
    // A stall: within the window the count rises no more, but the old sample is still there.
    at(now + 500);
    r.record(4);
    expect(r.rate).toBeCloseTo(4 / 1.5, 10);
    // Later only equal counts remain in the window: raw 0 leaves the rate as it was.
    at(now + 1600);
    r.record(4);
    at(now + 100);
    r.record(4);
    expect(r.rate).toBeCloseTo(4 / 1.5, 10);
  });

  it('keeps the most recent sample when the whole window has expired', () => {
    const r = new RateEstimator(1000, 1);
    r.record(0);
    at(now + 5000);
    r.record(5);
    // The only earlier sample is older than the window but still pairs with the new one.
    expect(r.rate).toBe(1);
    at(now + 5000);
    r.record(15);
    expect(r.rate).toBe(2);
  });

  it('drops samples outside the window', () => {
    const r = new RateEstimator(3000, 1);
    r.record(0);
    at(now + 1000);
    r.record(100);
    at(now + 1000);
    r.record(101);
    at(now + 1500);
    r.record(102);
    // The sample at t0 has left the window: 100 → 102 over 2.5 s.
    expect(r.rate).toBeCloseTo(0.8, 10);
  });

  it('ignores a zero time difference', () => {
    const r = new RateEstimator(15000);
    r.record(0);
    r.record(10);
    expect(r.rate).toBe(0);
  });

  it.each([
    [0, 100, 50_000],
    [50, 100, 25_000],
    [100, 100, 0],
    [150, 100, 0],
    [10, 0, 0],
  ])('remaining(%d, %d) at 2/sec = %d ms', (processed, total, want) => {
    const r = new RateEstimator(15000);
    r.record(0);
    at(now + 5000);
    r.record(10);
    expect(r.rate).toBe(2);
    expect(r.remaining(processed, total)).toBe(want);
  });

  it('reports nothing remaining without a rate, and resets', () => {
    const r = new RateEstimator(15000);
    expect(r.remaining(0, 100)).toBe(0);
    r.record(0);
    at(now + 1000);
    r.record(3);
    expect(r.rate).toBe(3);
    r.reset();
    expect(r.rate).toBe(0);
    expect(r.remaining(0, 100)).toBe(0);
    // After a reset the first sample stands alone again.
    at(now + 1000);
    r.record(10);
    expect(r.rate).toBe(0);
  });
});
