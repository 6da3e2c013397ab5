import { afterEach, describe, expect, it, vi } from 'vitest';
import { handleError } from './hooks.client';

afterEach(() => vi.restoreAllMocks());

describe('handleError', () => {
  const event = {} as Parameters<typeof handleError>[0]['event'];

  it.each([
    [404, 'Not Found', { message: 'Not Found', type: 'app/not_found' }],
    [500, 'Internal Error', { message: 'Internal Error', type: 'app/unexpected' }],
    [500, '', { message: 'Something went wrong', type: 'app/unexpected' }],
    [404, '', { message: 'Something went wrong', type: 'app/not_found' }],
  ])('status %i with message %j', (status, message, record) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const error = new Error('boom');
    expect(handleError({ error, event, status, message })).toEqual(record);
    expect(log).toHaveBeenCalledWith('[hooks.client] Unhandled error:', error);
  });
});
