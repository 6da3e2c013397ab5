type Sample = { count: number; time: number };

/**
 * Throughput over a sliding window of samples, smoothed exponentially so that the
 * time-remaining display does not jump with every reading.
 */
export class RateEstimator {
  #samples: Sample[] = [];
  #smoothed = 0;
  readonly windowMs: number;
  readonly alpha: number;

  constructor(windowMs: number, alpha = 0.15) {
    this.windowMs = windowMs;
    this.alpha = alpha;
  }

  record(count: number): void {
    const now = Date.now();
    const kept = this.#samples.filter((s) => s.time > now - this.windowMs);
    // Slow work (one item every few seconds) still needs two points for a rate.
    const last = this.#samples.at(-1);
    if (kept.length === 0 && last) kept.push(last);
    kept.push({ count, time: now });
    this.#samples = kept;

    const raw = this.#rawRate();
    if (raw > 0) {
      this.#smoothed =
        this.#smoothed <= 0 ? raw : this.alpha * raw + (1 - this.alpha) * this.#smoothed;
    }
  }

  #rawRate(): number {
    if (this.#samples.length < 2) return 0;
    const oldest = this.#samples[0] as Sample;
    const newest = this.#samples.at(-1) as Sample;
    const seconds = (newest.time - oldest.time) / 1000;
    return seconds === 0 ? 0 : (newest.count - oldest.count) / seconds;
  }

  /** Smoothed items per second; 0 until a rate has been seen. */
  get rate(): number {
    return this.#smoothed;
  }

  /** Estimated milliseconds until `processed` reaches `total`; 0 when unknown or done. */
  remaining(processed: number, total: number): number {
    if (this.#smoothed <= 0 || total <= 0 || processed >= total) return 0;
    return ((total - processed) / this.#smoothed) * 1000;
  }

  reset(): void {
    this.#samples = [];
    this.#smoothed = 0;
  }
}
