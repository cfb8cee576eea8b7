// Compiles the assignment service's protocol files (the ones the native side builds from too) to
// TypeScript in src/gen/. Each file is replaced by a rename, so a suite reading them while another
// regenerates never sees half a file; unchanged files are left alone.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const protoRoot = join(web, '../../proto');
const outRoot = join(web, 'src/gen');

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(dir, entry.name)) : [join(dir, entry.name)],
  );
}

const protos = filesUnder(join(protoRoot, 'assignment'))
  .filter((file) => file.endsWith('.proto'))
  .map((file) => relative(protoRoot, file))
  .sort();

const scratch = mkdtempSync(join(tmpdir(), 'exam-web-gen-'));
try {
  execFileSync(
    'protoc',
    [
      `--plugin=protoc-gen-es=${join(web, 'node_modules/.bin/protoc-gen-es')}`,
      `--es_out=${scratch}`,
      '--es_opt=target=ts,import_extension=none',
      `-I${protoRoot}`,
      ...protos,
    ],
    { stdio: 'inherit' },
  );
  for (const file of filesUnder(scratch)) {
    const target = join(outRoot, relative(scratch, file));
    const text = readFileSync(file, 'utf8');
    let old = null;
    try {
      old = readFileSync(target, 'utf8');
    } catch {
      // not generated before
    }
    if (old === text) continue;
    mkdirSync(dirname(target), { recursive: true });
    const staged = `${target}.${process.pid}.tmp`;
    writeFileSync(staged, text);
    renameSync(staged, target);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
