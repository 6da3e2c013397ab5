import File from '@lucide/svelte/icons/file';
import FileArchive from '@lucide/svelte/icons/file-archive';
import FileCode from '@lucide/svelte/icons/file-code';
import FileHeadphone from '@lucide/svelte/icons/file-headphone';
import FileImage from '@lucide/svelte/icons/file-image';
import FilePlay from '@lucide/svelte/icons/file-play';
import FileSpreadsheet from '@lucide/svelte/icons/file-spreadsheet';
import FileText from '@lucide/svelte/icons/file-text';
import { describe, expect, it } from 'vitest';
import { fileIcon } from './file-icon';
import { mimeFromExtension } from './mime-map';

describe('fileIcon', () => {
  it.each([
    [undefined, 'plain file', File],
    [null, 'plain file', File],
    ['text/csv', 'spreadsheet', FileSpreadsheet],
    ['text/tab-separated-values', 'spreadsheet', FileSpreadsheet],
    ['application/vnd.rar', 'archive', FileArchive],
    ['application/x-7z-compressed', 'archive', FileArchive],
    ['application/x-apple-diskimage', 'archive', FileArchive],
    ['application/x-iso9660-image', 'archive', FileArchive],
    ['application/json', 'code', FileCode],
    ['application/xml', 'code', FileCode],
    ['application/wasm', 'code', FileCode],
    ['text/javascript', 'code', FileCode],
    ['text/typescript', 'code', FileCode],
    ['text/html', 'code', FileCode],
    ['text/css', 'code', FileCode],
    ['application/pdf', 'text document', FileText],
    ['application/rtf', 'text document', FileText],
    ['image/avif', 'image', FileImage],
    ['video/quicktime', 'video', FilePlay],
    ['audio/flac', 'audio', FileHeadphone],
    ['font/woff2', 'text document', FileText],
    ['application/vnd.ms-excel', 'spreadsheet', FileSpreadsheet],
    ['application/x-iwork-keynote-sffkey', 'text document', FileText],
    ['text/x-python', 'code', FileCode],
    ['text/markdown', 'text document', FileText],
    ['text/plain', 'text document', FileText],
    ['application/x-tar', 'archive', FileArchive],
    ['application/x-sqlite3', 'plain file', File],
    ['application/octet-stream', 'plain file', File],
  ])('%s: %s', (mime, _kind, icon) => {
    expect(fileIcon(mime)).toBe(icon);
  });

  it.each([
    ['.xlsx', FileSpreadsheet],
    ['.ods', FileSpreadsheet],
    ['.numbers', FileText],
    ['.docx', FileText],
    ['.pptx', FileText],
    ['.odt', FileText],
    ['.odp', FileText],
    ['.doc', FileText],
    ['.ppt', FileText],
    ['.pages', FileText],
    ['.key', FileText],
    ['.gz', FileArchive],
    ['.bz2', FileArchive],
    ['.zip', FileArchive],
    ['.xz', File],
    ['.deb', File],
    ['.exe', File],
    ['.msi', File],
    ['.rpm', File],
    ['.whatever', File],
  ])('a %s file', (ext, icon) => {
    expect(fileIcon(mimeFromExtension(`f${ext}`))).toBe(icon);
  });
});
