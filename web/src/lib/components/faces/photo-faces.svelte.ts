/** The faces of the photo the people section shows, with the one being named. */
import { ignorePerson, nameGroup, queryFacesForPhoto, type FaceInfo } from '$lib/faces';
import { createLatestGuard } from '$lib/navigation/latest';
import { toast } from '$lib/toast';

export class PhotoFaces {
  faces = $state.raw<FaceInfo[]>([]);
  /** The face whose name field is open. */
  editingId = $state<string | undefined>();
  /** The text of the open name field. */
  editName = $state('');
  #path: string | undefined;
  readonly #latest = createLatestGuard();
  readonly #onfacechange: (() => void) | undefined;

  constructor(onfacechange?: () => void) {
    this.#onfacechange = onfacechange;
  }

  /** A new photo: nothing of the previous one stays. */
  show(path: string): void {
    this.#path = path;
    this.faces = [];
    this.editingId = undefined;
    this.editName = '';
    void this.#load(path);
  }

  startEditing(face: FaceInfo): void {
    this.editingId = face.id;
    this.editName = face.personName ?? '';
  }

  cancelEditing(): void {
    this.editingId = undefined;
  }

  async commitName(face: FaceInfo, name: string): Promise<void> {
    // A late commit of an earlier field leaves a newer editing alone.
    if (this.editingId === face.id) this.editingId = undefined;
    const trimmed = name.trim();
    if (!trimmed) return;
    await this.#change(() => nameGroup(face.id, trimmed), 'Failed to name this person');
  }

  /** Ignores the face's group; a face without one has nothing to ignore. */
  async ignore(face: FaceInfo): Promise<void> {
    const group = face.personId;
    if (!group) return;
    await this.#change(() => ignorePerson(group), 'Failed to ignore this person');
  }

  async #change(write: () => Promise<unknown>, failure: string): Promise<void> {
    const path = this.#path;
    try {
      await write();
    } catch (e) {
      console.error(`[faces] ${failure}:`, e);
      toast.error(failure);
      return;
    }
    if (path !== undefined) await this.#load(path);
    this.#onfacechange?.();
  }

  // Only the newest load applies, and only while its photo is still shown.
  async #load(path: string): Promise<void> {
    const current = this.#latest.begin();
    try {
      const faces = await queryFacesForPhoto(path);
      if (current() && path === this.#path) this.faces = faces;
    } catch (e) {
      console.warn(`[faces] could not load the faces of ${path}:`, e);
    }
  }
}

export function needsProcessingNote(faces: readonly FaceInfo[], processing: boolean): boolean {
  return processing && faces.some((f) => !f.personName);
}
