// Builds the administration interface into one folder: type check, the
// Vite build, the fixed page shell, then the twelve-file check.
//   node scripts/build.mjs [outDir]
// Runs only local packages (never npm or npx, which may go online).
import { spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { SHELL } from './bundle-names.mjs';
import { checkDist } from './check-dist.mjs';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const outDir = resolve(process.argv[2] ?? join(webDir, 'dist'));

const fail = (text) => {
  console.error(`web build: ${text}`);
  process.exit(1);
};

for (const pkg of ['typescript', 'vite', 'preact', '@fontsource/outfit']) {
  if (!existsSync(join(webDir, 'node_modules', pkg, 'package.json'))) {
    fail(`package ${pkg} is missing: run scripts/bootstrap`);
  }
}

const tsc = spawnSync(process.execPath, [join(webDir, 'node_modules/typescript/bin/tsc'), '--noEmit', '-p', webDir], {
  stdio: 'inherit',
});
if (tsc.status !== 0) fail('type check failed');

const { build } = await import('vite');
process.env.BRELLIX_WEB_OUT = outDir;
await build({ root: webDir, configFile: join(webDir, 'vite.config.ts'), logLevel: 'warn' });

// The shell is written here, not by Vite: its bytes are fixed.
writeFileSync(join(outDir, 'index.html'), SHELL);

const problems = checkDist(outDir);
if (problems.length) fail(problems.join('; '));
