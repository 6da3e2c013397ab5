/**
 * Keeps `photos` in step with the file system: one folder, a whole tree, or a batch of changes
 * from the watcher or the rescan. The stages live in their own modules: the statements
 * (`rows`), EXIF reading (`exif`), folder sync (`folder-sync`) and applying changes
 * (`changes`); this module is their one door.
 */
export { syncChanges, type ChangeEvent, type PathRename } from './changes';
export {
  applyExif,
  cameraName,
  enrichItem,
  enrichItems,
  EXIF_BATCH,
  EXIF_BATCHES_IN_FLIGHT,
  EXIF_FIRST_BATCH,
  EXIF_READS_IN_FLIGHT,
} from './exif';
export {
  FOLDERS_AHEAD,
  itemFromEntry,
  syncFolder,
  syncFolderDeep,
  syncOneFolder,
  type OnItem,
  type SyncProgressSession,
} from './folder-sync';
export { UPSERT_BATCH, upsertItem, type Cancel } from './rows';
