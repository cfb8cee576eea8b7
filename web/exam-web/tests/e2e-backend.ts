// The fake assignment service as a process of its own, for the end-to-end test that drives the
// real application: `vite-node tests/e2e-backend.ts <folder>`. It answers from
// <folder>/answers.json (method name to the answer's protobuf JSON form, or to
// {"error": {"code": <Connect code name>, "message": "..."}}), writes the certificate authority to
// <folder>/ca.pem and its addresses to <folder>/backend.json once it listens, and rewrites
// <folder>/calls.json whenever a call arrives. It ends on SIGTERM or when its parent ends.

import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fromJson, type JsonValue } from '@bufbuild/protobuf';
import { Code, ConnectError } from '@connectrpc/connect';
import { AssignmentService } from '../src/gen/assignment/service/v1/service_pb';
import { startFakeBackend } from './fake-backend';

type MethodName = (typeof AssignmentService.methods)[number]['name'];

interface ErrorAnswer {
  error: { code: keyof typeof Code; message: string };
}

// Replaces a file in one step, so that a reader never sees half of it.
function writeAtomically(file: string, text: string) {
  writeFileSync(`${file}.tmp`, text);
  renameSync(`${file}.tmp`, file);
}

async function main() {
  const folder = process.argv[2];
  if (!folder) throw new Error('usage: e2e-backend.ts <folder>');
  const answers = JSON.parse(readFileSync(join(folder, 'answers.json'), 'utf8')) as Record<string, JsonValue>;
  const backend = await startFakeBackend({ tls: true });
  for (const [name, answer] of Object.entries(answers)) {
    const method = AssignmentService.methods.find((candidate) => candidate.name === name);
    if (!method) throw new Error(`no method ${name} in the assignment service`);
    const error = (answer as Partial<ErrorAnswer>).error;
    backend.answer(
      name as MethodName,
      error ? new ConnectError(error.message, Code[error.code]) : fromJson(method.output, answer),
    );
  }

  let written = -1;
  const writeCalls = () => {
    if (backend.calls.length === written) return;
    written = backend.calls.length;
    writeAtomically(join(folder, 'calls.json'), JSON.stringify(backend.calls));
  };
  writeCalls();
  writeFileSync(join(folder, 'ca.pem'), backend.caCertificate ?? '');
  writeAtomically(
    join(folder, 'backend.json'),
    JSON.stringify({ webAddress: backend.webAddress, grpcAddress: backend.grpcAddress }),
  );

  const parent = process.ppid;
  const timer = setInterval(() => {
    writeCalls();
    if (process.ppid !== parent) void stop();
  }, 25);
  const stop = async () => {
    clearInterval(timer);
    writeCalls();
    await backend.close();
    process.exit(0);
  };
  process.on('SIGTERM', () => void stop());
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
