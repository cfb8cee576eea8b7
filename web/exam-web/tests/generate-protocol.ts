// Vitest's global set-up: the protocol code in src/gen/ is generated, not committed.
import { execFileSync } from 'node:child_process';

export default function setup(): void {
  execFileSync(process.execPath, ['scripts/generate-protocol.mjs'], { stdio: 'inherit' });
}
