import File from '@lucide/svelte/icons/file';
import FileArchive from '@lucide/svelte/icons/file-archive';
import FileCode from '@lucide/svelte/icons/file-code';
import FileHeadphone from '@lucide/svelte/icons/file-headphone';
import FileImage from '@lucide/svelte/icons/file-image';
import FilePlay from '@lucide/svelte/icons/file-play';
import FileSpreadsheet from '@lucide/svelte/icons/file-spreadsheet';
import FileText from '@lucide/svelte/icons/file-text';

export type FileIcon = typeof File;

const exact: Readonly<Record<string, FileIcon>> = {
  'text/csv': FileSpreadsheet,
  'text/tab-separated-values': FileSpreadsheet,
  'application/vnd.rar': FileArchive,
  'application/x-7z-compressed': FileArchive,
  'application/x-apple-diskimage': FileArchive,
  'application/x-iso9660-image': FileArchive,
  'application/json': FileCode,
  'application/xml': FileCode,
  'application/wasm': FileCode,
  'text/javascript': FileCode,
  'text/typescript': FileCode,
  'text/html': FileCode,
  'text/css': FileCode,
  'application/pdf': FileText,
  'application/rtf': FileText,
};

const prefixes: ReadonlyArray<[string, FileIcon]> = [
  ['image/', FileImage],
  ['video/', FilePlay],
  ['audio/', FileHeadphone],
  ['font/', FileText],
];

// Tried in order: "spreadsheet" must win over "document" in the office types.
const substrings: ReadonlyArray<[string, FileIcon]> = [
  ['spreadsheet', FileSpreadsheet],
  ['excel', FileSpreadsheet],
  ['zip', FileArchive],
  ['compressed', FileArchive],
  ['archive', FileArchive],
  ['tar', FileArchive],
  ['document', FileText],
  ['word', FileText],
  ['presentation', FileText],
  ['powerpoint', FileText],
  ['opendocument', FileText],
  ['iwork', FileText],
];

/** The icon shown for an entry without a picture. */
export function fileIcon(mime: string | null | undefined): FileIcon {
  if (!mime) return File;
  if (Object.hasOwn(exact, mime)) return exact[mime]!;
  for (const [prefix, icon] of prefixes) if (mime.startsWith(prefix)) return icon;
  for (const [part, icon] of substrings) if (mime.includes(part)) return icon;
  if (mime.startsWith('text/x-')) return FileCode;
  if (mime.startsWith('text/')) return FileText;
  return File;
}
