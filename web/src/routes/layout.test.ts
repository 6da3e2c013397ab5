import { render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { describe, expect, it } from 'vitest';
import Layout from './+layout.svelte';

describe('root layout', () => {
  it('names the window after the product and shows the page', () => {
    const children = createRawSnippet(() => ({ render: () => '<p>page body</p>' }));
    render(Layout, { props: { children } });
    expect(document.title).toBe('Korvo');
    expect(screen.getByText('page body')).toBeTruthy();
  });
});
