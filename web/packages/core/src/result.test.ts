import { describe, expect, it } from 'vitest';
import { assert, AssertError } from './assert';
import { messageOf, Result } from './result';

describe('Result', () => {
  it('builds successes and failures with only their own member', () => {
    const empty = Result.ok();
    expect(empty.ok).toBe(true);
    expect(empty.value).toBeUndefined();
    expect(empty.error).toBeUndefined();
    expect('error' in empty).toBe(false);

    const failure = Result.error({ type: 'fs/not_found', message: 'gone' });
    expect(failure).toEqual({ ok: false, error: { type: 'fs/not_found', message: 'gone' } });
    expect('value' in failure).toBe(false);
  });

  it('try: a synchronous throw is a failure at once, not a promise', () => {
    const r = Result.try(() => {
      throw new Error('boom');
    });
    expect(r).not.toBeInstanceOf(Promise);
    expect(r.ok).toBe(false);
    expect((r.error as Error).message).toBe('boom');
  });

  it('try: the mapper builds the error; a plain return is a success', () => {
    const mapped = Result.try(
      () => {
        throw 'native text';
      },
      (e) => ({ type: 'x/y', message: messageOf(e) }),
    );
    expect(mapped).toEqual({ ok: false, error: { type: 'x/y', message: 'native text' } });
    expect(Result.try(() => 42)).toEqual({ ok: true, value: 42 });
  });

  it('try: a promise settles into a result and never rejects', async () => {
    await expect(Result.try(() => Promise.resolve('v'))).resolves.toEqual({ ok: true, value: 'v' });
    const failed = await Result.try(
      () => Promise.reject('Prepare error: near "x"'),
      (e) => ({ type: 'db/failed', message: messageOf(e) }),
    );
    expect(failed).toEqual({
      ok: false,
      error: { type: 'db/failed', message: 'Prepare error: near "x"' },
    });
  });

  it('try: any object with a callable then counts as a promise', async () => {
    const thenable = { then: (resolve: (v: number) => void) => resolve(7) };
    const r = Result.try(() => thenable);
    expect(r).toBeInstanceOf(Promise);
    await expect(r).resolves.toEqual({ ok: true, value: 7 });
    // A `then` that is not callable is an ordinary value.
    expect(Result.try(() => ({ then: 1 }))).toEqual({ ok: true, value: { then: 1 } });
  });

  it('try: the returned promise rejects only when the mapper throws', async () => {
    const r = Result.try(
      () => Promise.reject(new Error('a')),
      () => {
        throw new Error('mapper');
      },
    );
    await expect(r).rejects.toThrow('mapper');
  });

  it('messageOf: an exception gives its message, anything else its text', () => {
    expect(messageOf(new TypeError('bad'))).toBe('bad');
    expect(messageOf('Lock error: poisoned')).toBe('Lock error: poisoned');
    expect(messageOf(404)).toBe('404');
  });
});

describe('assert', () => {
  it.each([true, 1, 'x', {}, []])('passes for truthy %j', (v) => {
    expect(() => assert(v)).not.toThrow();
  });

  it.each([false, 0, '', null, undefined, NaN])('throws AssertError for falsy %j', (v) => {
    expect(() => assert(v)).toThrow(AssertError);
  });

  it('uses the given text, or "Assertion Failed"', () => {
    expect(() => assert(false, 'Source.onRename() called twice')).toThrow(
      'Source.onRename() called twice',
    );
    try {
      assert(false);
    } catch (e) {
      expect(e).toBeInstanceOf(AssertError);
      expect((e as AssertError).message).toBe('Assertion Failed');
      expect((e as AssertError).code).toBe('INTERNAL_ERROR');
    }
  });

  it('throws an error record itself', () => {
    const record = { type: 'sync/scan_error', message: 'no scan' };
    expect(() => assert(false, record)).toThrow(expect.objectContaining(record));
    try {
      assert(0, record);
    } catch (e) {
      expect(e).toBe(record);
    }
  });
});
