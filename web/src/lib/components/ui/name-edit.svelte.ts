import { tick } from 'svelte';

/**
 * An open name edit: the path it was opened on and the text typed so far. It belongs to its
 * item, not to the name editor that shows it. A virtual layout hands its cells to other items
 * as it scrolls or as its list changes, so a layout keeps one edit for all its cells: the cell
 * that shows the item shows the editor, and when no cell shows the item any more the edit is
 * cancelled, never committed to whatever the cell shows next.
 */
export class NameEdit {
  /** The path being renamed, or nothing. */
  path: string | undefined = $state();
  text = $state('');
  /** The text's selection in the editor last shown, for the next one to take over. */
  range: [number, number] | undefined;
  #holders = 0;

  start(path: string, text: string): void {
    this.path = path;
    this.text = text;
    this.range = undefined;
  }

  end(): void {
    this.path = undefined;
    this.range = undefined;
  }

  /**
   * Called by an editor while it shows the edit; answers the release. When the last editor lets
   * go and none has taken the edit up once the page has settled, the item has left the view or
   * the list: the edit ends with nothing committed.
   */
  hold(): () => void {
    this.#holders++;
    const path = this.path;
    return () => {
      this.#holders--;
      if (this.#holders > 0) return;
      void tick().then(() => {
        if (this.#holders === 0 && this.path === path) this.end();
      });
    };
  }
}
