// A worker runs test file after test file in one process and one page: a process and a page of
// their own per file cost several times what most files' tests do. So that no file sees what an
// earlier one left, each starts with its modules evaluated again and, when it ends, the page,
// the globals, the DOM's prototypes and the environment variables go back to how the worker's
// first file found them.
import { afterAll, vi } from 'vitest';

type Descriptors = Map<PropertyKey, PropertyDescriptor>;

interface Baseline {
  env: Record<string, string | undefined>;
  globals: Descriptors;
  /** What the page's globals held: the runner's accessors keep a value set through them. */
  values: Map<PropertyKey, unknown>;
  prototypes: Map<object, Descriptors>;
  href?: string;
}

const BASELINE = Symbol.for('korvo.tests.baseline');

// The test runner's own globals change between batches of files; they are not the tests' state.
const RUNNER_OWNED = /^(__vitest|__VITEST|console$)/;

const holder = globalThis as { [BASELINE]?: Baseline };

function descriptorsOf(target: object): Descriptors {
  return new Map(
    Reflect.ownKeys(target).map((k) => [k, Reflect.getOwnPropertyDescriptor(target, k)!]),
  );
}

/** The prototypes of the page's interfaces (Element, HTMLElement, …), which tests patch. */
function interfacePrototypes(): object[] {
  const found: object[] = [];
  for (const name of Object.getOwnPropertyNames(globalThis)) {
    if (!/^[A-Z]/.test(name)) continue;
    const value: unknown = Reflect.get(globalThis, name);
    if (typeof value === 'function' && value.prototype) found.push(value.prototype as object);
  }
  return found;
}

/** The values behind the globals that are an accessor pair, as assigning one sets its value. */
function accessorValues(globals: Descriptors): Map<PropertyKey, unknown> {
  const values = new Map<PropertyKey, unknown>();
  for (const [key, d] of globals) {
    if (!d.get || !d.set || (typeof key === 'string' && RUNNER_OWNED.test(key))) continue;
    try {
      values.set(key, Reflect.get(globalThis, key));
    } catch {
      // A getter that throws has no value to put back.
    }
  }
  return values;
}

function capture(): Baseline {
  const globals = descriptorsOf(globalThis);
  return {
    env: { ...process.env },
    globals,
    values: accessorValues(globals),
    prototypes: new Map(interfacePrototypes().map((p) => [p, descriptorsOf(p)])),
    href: typeof location === 'undefined' ? undefined : location.href,
  };
}

function same(a: PropertyDescriptor, b: PropertyDescriptor): boolean {
  return a.value === b.value && a.get === b.get && a.set === b.set;
}

/** Puts `target`'s own properties back as `saved` had them, where they can be changed. */
function restoreProperties(target: object, saved: Descriptors, skip?: RegExp) {
  const keep = (k: PropertyKey) =>
    k !== BASELINE && !(skip && typeof k === 'string' && skip.test(k));
  for (const key of Reflect.ownKeys(target)) {
    if (!keep(key) || saved.has(key)) continue;
    if (Reflect.getOwnPropertyDescriptor(target, key)?.configurable)
      Reflect.deleteProperty(target, key);
  }
  for (const [key, before] of saved) {
    if (!keep(key)) continue;
    const now = Reflect.getOwnPropertyDescriptor(target, key);
    if (now && same(now, before)) continue;
    if (!now || now.configurable) Reflect.defineProperty(target, key, before);
  }
}

function restoreEnv(saved: Record<string, string | undefined>) {
  for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
  for (const [key, value] of Object.entries(saved))
    if (process.env[key] !== value) process.env[key] = value;
}

function restorePage(href: string) {
  const root = document.documentElement;
  document.head.replaceChildren();
  document.body.replaceChildren();
  root.replaceChildren(document.head, document.body);
  for (const element of [root, document.head, document.body])
    for (const name of element.getAttributeNames()) element.removeAttribute(name);
  for (const cookie of document.cookie.split(';')) {
    const name = cookie.split('=', 1)[0]?.trim();
    if (name) document.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
  }
  localStorage.clear();
  sessionStorage.clear();
  history.replaceState(null, '', href);
}

vi.resetModules();
const baseline = (holder[BASELINE] ??= capture());

afterAll(() => {
  vi.useRealTimers();
  if (baseline.href !== undefined) restorePage(baseline.href);
  restoreProperties(globalThis, baseline.globals, RUNNER_OWNED);
  for (const [key, value] of baseline.values)
    if (Reflect.get(globalThis, key) !== value) Reflect.set(globalThis, key, value);
  for (const [prototype, saved] of baseline.prototypes) restoreProperties(prototype, saved);
  restoreEnv(baseline.env);
});
