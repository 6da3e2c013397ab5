import { cleanup, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ErrorPage from './+error.svelte';

const page = vi.hoisted(() => ({
  status: 200,
  error: null as null | { message: string; type?: string },
}));
vi.mock('$app/state', () => ({ page }));

afterEach(cleanup);

describe('error page', () => {
  it('names a missing page and shows the record with a way back', () => {
    page.status = 404;
    page.error = { message: 'Not Found', type: 'app/not_found' };
    render(ErrorPage);
    expect(screen.getByRole('heading').textContent).toBe('Page not found');
    expect(screen.getByText('Not Found')).toBeTruthy();
    expect(screen.getByText('app/not_found')).toBeTruthy();
    const back = screen.getByRole('link', { name: 'Back to Korvo' });
    expect(back.getAttribute('href')).toBe('/');
  });

  it('falls back to general texts for any other failure without a message', () => {
    page.status = 500;
    page.error = { message: '' };
    render(ErrorPage);
    expect(screen.getByRole('heading').textContent).toBe('Something went wrong');
    expect(screen.getByText('An unexpected error occurred')).toBeTruthy();
    expect(screen.queryByText(/^app\//)).toBeNull();
  });
});
