/**
 * A default application that only records what it is asked to open, for tests of the opener
 * against the real shell: JPEG files and folders open with it, and no file manager service is
 * reachable, so revealing a file opens its folder with it too.
 */
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

export interface RecordingOpener {
  /** What was opened so far, in order (local files as paths). */
  opened(): Promise<string[]>;
}

/** The environment a korvo-ipc process with this home needs to use the recorder. */
export function recordingOpenerEnv(home: string): Record<string, string> {
  return {
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
  };
}

/** Installs the recorder in the home; the process reads it whenever it opens something. */
export async function installRecordingOpener(home: string): Promise<RecordingOpener> {
  const log = join(home, 'opened.log');
  const script = join(home, 'record-open');
  const apps = join(home, '.local/share/applications');
  const config = join(home, '.config');
  await mkdir(apps, { recursive: true });
  await mkdir(config, { recursive: true });
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    join(apps, 'korvo-recorder.desktop'),
    '[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n' +
      `Exec=${script} %u\nMimeType=image/jpeg;inode/directory;\n`,
  );
  await writeFile(
    join(config, 'mimeapps.list'),
    '[Default Applications]\nimage/jpeg=korvo-recorder.desktop\n' +
      'inode/directory=korvo-recorder.desktop\n',
  );
  return {
    async opened() {
      try {
        return (await readFile(log, 'utf8')).split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
}
