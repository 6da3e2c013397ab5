import { describe, expect, it } from 'vitest';
import { MIME_TYPES, mimeFromExtension } from './mime-map';

// The table as the product defines it, grouped by MIME type.
const TABLE: Record<string, string[]> = {
  'image/jpeg': ['.jpg', '.jpeg'],
  'image/png': ['.png'],
  'image/gif': ['.gif'],
  'image/webp': ['.webp'],
  'image/tiff': ['.tiff', '.tif'],
  'image/heic': ['.heic'],
  'image/heif': ['.heif'],
  'image/bmp': ['.bmp'],
  'image/avif': ['.avif'],
  'image/svg+xml': ['.svg'],
  'image/x-icon': ['.ico'],
  'video/mp4': ['.mp4', '.m4v'],
  'video/quicktime': ['.mov'],
  'video/x-msvideo': ['.avi'],
  'video/x-matroska': ['.mkv'],
  'video/webm': ['.webm'],
  'video/x-ms-wmv': ['.wmv'],
  'video/x-flv': ['.flv'],
  'video/mpeg': ['.mpg', '.mpeg'],
  'video/3gpp': ['.3gp'],
  'audio/mpeg': ['.mp3'],
  'audio/wav': ['.wav'],
  'audio/flac': ['.flac'],
  'audio/aac': ['.aac'],
  'audio/ogg': ['.ogg'],
  'audio/mp4': ['.m4a'],
  'audio/x-ms-wma': ['.wma'],
  'audio/aiff': ['.aiff', '.aif'],
  'audio/opus': ['.opus'],
  'audio/midi': ['.mid', '.midi'],
  'application/pdf': ['.pdf'],
  'application/msword': ['.doc'],
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document': ['.docx'],
  'application/vnd.ms-excel': ['.xls'],
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet': ['.xlsx'],
  'application/vnd.ms-powerpoint': ['.ppt'],
  'application/vnd.openxmlformats-officedocument.presentationml.presentation': ['.pptx'],
  'application/vnd.oasis.opendocument.text': ['.odt'],
  'application/vnd.oasis.opendocument.spreadsheet': ['.ods'],
  'application/vnd.oasis.opendocument.presentation': ['.odp'],
  'application/rtf': ['.rtf'],
  'application/x-iwork-pages-sffpages': ['.pages'],
  'application/x-iwork-numbers-sffnumbers': ['.numbers'],
  'application/x-iwork-keynote-sffkey': ['.key'],
  'text/plain': ['.txt', '.log', '.ini', '.cfg', '.conf', '.toml'],
  'text/csv': ['.csv'],
  'text/tab-separated-values': ['.tsv'],
  'text/markdown': ['.md'],
  'text/yaml': ['.yml', '.yaml'],
  'text/javascript': ['.js', '.mjs', '.cjs', '.jsx'],
  'text/typescript': ['.ts', '.tsx'],
  'text/html': ['.html', '.htm'],
  'text/css': ['.css', '.scss', '.less'],
  'application/json': ['.json'],
  'application/xml': ['.xml'],
  'text/x-python': ['.py'],
  'text/x-ruby': ['.rb'],
  'text/x-rust': ['.rs'],
  'text/x-go': ['.go'],
  'text/x-java': ['.java'],
  'text/x-kotlin': ['.kt'],
  'text/x-swift': ['.swift'],
  'text/x-c': ['.c', '.h'],
  'text/x-c++': ['.cpp', '.hpp'],
  'text/x-csharp': ['.cs'],
  'text/x-php': ['.php'],
  'text/x-shellscript': ['.sh', '.bash', '.zsh'],
  'text/x-sql': ['.sql'],
  'text/x-svelte': ['.svelte'],
  'text/x-vue': ['.vue'],
  'application/zip': ['.zip'],
  'application/gzip': ['.gz'],
  'application/x-tar': ['.tar'],
  'application/x-7z-compressed': ['.7z'],
  'application/vnd.rar': ['.rar'],
  'application/x-bzip2': ['.bz2'],
  'application/x-xz': ['.xz'],
  'application/x-apple-diskimage': ['.dmg'],
  'application/x-iso9660-image': ['.iso'],
  'font/ttf': ['.ttf'],
  'font/otf': ['.otf'],
  'font/woff': ['.woff'],
  'font/woff2': ['.woff2'],
  'application/x-sqlite3': ['.sqlite', '.db'],
  'application/x-msdownload': ['.exe'],
  'application/x-msi': ['.msi'],
  'application/x-debian-package': ['.deb'],
  'application/x-rpm': ['.rpm'],
  'application/wasm': ['.wasm'],
};

const rows = Object.entries(TABLE).flatMap(([mime, exts]) => exts.map((ext) => [ext, mime]));

describe('mimeFromExtension', () => {
  it.each(rows)('%s is %s', (ext, mime) => {
    expect(mimeFromExtension(`file${ext}`)).toBe(mime);
    expect(mimeFromExtension(`FILE${ext.toUpperCase()}`)).toBe(mime);
  });

  it('knows exactly the 113 extensions of the table', () => {
    expect(rows).toHaveLength(113);
    expect(Object.keys(MIME_TYPES).sort()).toEqual(rows.map(([ext]) => ext).sort());
  });

  it.each([
    ['IMG_0001.JPG', 'image/jpeg'],
    ['archive.tar.gz', 'application/gzip'],
    ['Makefile', undefined],
    ['photo.', 'application/octet-stream'],
    ['clip.M4V', 'video/mp4'],
    ['notes.unknownext', 'application/octet-stream'],
    ['.bashrc', 'application/octet-stream'],
    ['.', 'application/octet-stream'],
    ['', undefined],
    ['x.constructor', 'application/octet-stream'],
    ['x.__proto__', 'application/octet-stream'],
  ])('%j gives %j', (name, mime) => {
    expect(mimeFromExtension(name)).toBe(mime);
  });
});
