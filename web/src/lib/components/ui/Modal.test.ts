import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet, flushSync } from 'svelte';
import Modal from './Modal.svelte';
import { isDialogOpen } from './dialogs.svelte';

afterEach(() => cleanup());

const body = createRawSnippet(() => ({ render: () => '<p>dialog body</p>' }));

describe('Modal', () => {
  it('closes from its button and its backdrop, on its layer', async () => {
    const onclose = vi.fn();
    const { container } = render(Modal, { props: { onclose, children: body, class: 'w-96' } });
    expect(screen.getByRole('dialog').className).toContain('w-96');
    expect(screen.getByText('dialog body')).toBeTruthy();
    expect(container.querySelector('.z-40')).not.toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await fireEvent.click(screen.getByTestId('modal-backdrop'));
    expect(onclose).toHaveBeenCalledTimes(2);
    await fireEvent.click(screen.getByText('dialog body'));
    expect(onclose).toHaveBeenCalledTimes(2);
  });

  it('hands the same Escape to every open dialog and prevents its default', async () => {
    const outer = vi.fn();
    const innerClose = vi.fn();
    const innerEscape = vi.fn();
    render(Modal, { props: { onclose: outer } });
    render(Modal, { props: { onclose: innerClose, onescape: innerEscape, layer: 'z-60' } });
    const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect([outer.mock.calls.length, innerEscape.mock.calls.length]).toEqual([1, 1]);
    expect(innerClose).not.toHaveBeenCalled();
    await fireEvent.keyDown(window, { key: 'a' });
    expect(outer).toHaveBeenCalledTimes(1);
  });

  it('counts as an open dialog while it is shown', () => {
    expect(isDialogOpen()).toBe(false);
    const first = render(Modal, { props: { onclose: () => {} } });
    const second = render(Modal, { props: { onclose: () => {} } });
    flushSync();
    expect(isDialogOpen()).toBe(true);
    first.unmount();
    expect(isDialogOpen()).toBe(true);
    second.unmount();
    expect(isDialogOpen()).toBe(false);
  });
});
