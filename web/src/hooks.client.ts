import type { HandleClientError } from '@sveltejs/kit';

/** Turns an unexpected routing or loading failure into the record the error page shows. */
export const handleError: HandleClientError = ({ error, message, status }) => {
  console.error('[hooks.client] Unhandled error:', error);
  return {
    message: message || 'Something went wrong',
    type: status === 404 ? 'app/not_found' : 'app/unexpected',
  };
};
