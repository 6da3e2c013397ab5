import { untrack } from 'svelte';
import { RateEstimator } from '@korvo/core';

export interface RateEstimatorOptions {
  windowMs: number;
  processed: () => number;
  total: () => number;
  /** True while the operation runs. */
  active: () => boolean;
  /** Any value; a change resets the estimator. */
  resetKey?: () => unknown;
}

export interface ReactiveRate {
  /** Items per second; 0 when unknown. */
  readonly rate: number;
  /** Milliseconds; 0 when unknown. */
  readonly timeRemaining: number;
}

/**
 * Throughput and time remaining of an operation that a component shows, sampled once a second
 * while it is active. Call it while the component is being initialised.
 */
export function createRateEstimator(options: RateEstimatorOptions): ReactiveRate {
  const estimator = new RateEstimator(options.windowMs);
  let rate = $state(0);
  let timeRemaining = $state(0);
  // Only changes of these values count, not every update of the state they are read from.
  const active = $derived(options.active());
  const resetKey = $derived(options.resetKey?.());

  $effect(() => {
    void resetKey;
    untrack(() => {
      estimator.reset();
      rate = 0;
      timeRemaining = 0;
    });
  });

  $effect(() => {
    if (!active) return;
    untrack(() => estimator.record(options.processed()));
    const timer = setInterval(() => {
      const processed = options.processed();
      estimator.record(processed);
      rate = estimator.rate;
      timeRemaining = estimator.remaining(processed, options.total());
    }, 1000);
    return () => {
      clearInterval(timer);
      rate = 0;
      timeRemaining = 0;
    };
  });

  return {
    get rate() {
      return rate;
    },
    get timeRemaining() {
      return timeRemaining;
    },
  };
}
