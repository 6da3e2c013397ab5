/** The faces of the shown photo for the find menu; a failed load leaves it with none. */
import { queryFacesForPhoto, type FaceInfo } from '$lib/faces';
import { createLatestGuard } from '$lib/navigation/latest';

export class PhotoFaceList {
  faces = $state.raw<FaceInfo[]>([]);
  #path: string | undefined;
  readonly #latest = createLatestGuard();

  async show(path: string): Promise<void> {
    this.#path = path;
    this.faces = [];
    const current = this.#latest.begin();
    try {
      const faces = await queryFacesForPhoto(path);
      if (current() && path === this.#path) this.faces = faces;
    } catch (e) {
      console.warn(`[faces] could not load the faces of ${path}:`, e);
    }
  }
}
