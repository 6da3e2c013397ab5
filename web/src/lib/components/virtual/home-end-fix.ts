/**
 * Makes Home and End move the caret inside a text field; the web view would otherwise scroll
 * the page on these keys. An attachment: the returned function removes the handler.
 */
export function homeEndFix(field: HTMLInputElement | HTMLTextAreaElement): () => void {
  const onkeydown = (event: KeyboardEvent) => {
    if (event.key !== 'Home' && event.key !== 'End') return;
    event.preventDefault();
    const length = field.value.length;
    const start = field.selectionStart ?? 0;
    const end = field.selectionEnd ?? start;
    if (event.shiftKey) {
      if (event.key === 'Home') field.setSelectionRange(0, end, 'backward');
      else field.setSelectionRange(start, length, 'forward');
    } else {
      const at = event.key === 'Home' ? 0 : length;
      field.setSelectionRange(at, at);
    }
  };
  const element: HTMLElement = field;
  element.addEventListener('keydown', onkeydown);
  return () => element.removeEventListener('keydown', onkeydown);
}
