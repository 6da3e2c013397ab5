/**
 * A reactive value that follows another at most every `ms` milliseconds: the first change shows
 * at once, later ones together once the interval has passed, and the last one always shows. A
 * counter told of every written file would otherwise repaint the page for each.
 */
export class Sampled<T> {
  #value = $state.raw<T>() as T;

  /** Call during component set-up: it creates an effect that lives as long as the component. */
  constructor(read: () => T, ms: number) {
    this.#value = read();
    let last = -Infinity;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let latest = this.#value;
    const show = () => {
      timer = undefined;
      last = performance.now();
      this.#value = latest;
    };
    $effect(() => {
      latest = read();
      if (timer !== undefined) return;
      const wait = last + ms - performance.now();
      if (wait <= 0) show();
      else timer = setTimeout(show, wait);
    });
    $effect(() => () => clearTimeout(timer));
  }

  get value(): T {
    return this.#value;
  }
}
