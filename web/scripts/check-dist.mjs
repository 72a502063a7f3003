// Refuses a built interface folder unless it holds exactly the twelve files
// the server embeds and the page shell is the fixed one.
//   node scripts/check-dist.mjs <dist>
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';

import { ENTRY_CSS, ENTRY_SCRIPT, ENTRY_SCRIPT_LIMIT, SHELL, VIEW_CHUNKS } from './bundle-names.mjs';

function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = join(d, name);
      if (statSync(full).isDirectory()) walk(full);
      else out.push(relative(dir, full).split('\\').join('/'));
    }
  };
  walk(dir);
  return out.sort();
}

// Returns the problems found; an empty list means the folder is right.
export function checkDist(dir) {
  const problems = [];
  const files = listFiles(dir);
  const expected = new Set(['index.html', ENTRY_SCRIPT, ENTRY_CSS, ...Object.values(VIEW_CHUNKS)]);
  const fonts = files.filter((f) => /^assets\/[a-z0-9-]+\.[0-9a-f]{16}\.woff2$/.test(f));
  if (fonts.length !== 1) problems.push(`expected one font file, found ${fonts.length}`);
  for (const f of files) {
    if (!expected.has(f) && !fonts.includes(f)) problems.push(`unexpected file ${f}`);
  }
  for (const f of expected) {
    if (!files.includes(f)) problems.push(`missing file ${f}`);
  }
  if (files.length !== 12) problems.push(`expected 12 files, found ${files.length}`);
  if (files.includes('index.html')) {
    const shell = readFileSync(join(dir, 'index.html'), 'utf8');
    if (shell !== SHELL) problems.push('index.html differs from the fixed page shell');
  }
  if (files.includes(ENTRY_SCRIPT)) {
    const size = statSync(join(dir, ENTRY_SCRIPT)).size;
    if (size > ENTRY_SCRIPT_LIMIT) problems.push(`entry script is ${size} bytes, over ${ENTRY_SCRIPT_LIMIT}`);
  }
  for (const f of files.filter((f) => f.endsWith('.js') || f.endsWith('.css'))) {
    const text = readFileSync(join(dir, f), 'utf8');
    if (text.includes('sourceMappingURL')) problems.push(`${f} names a source map`);
  }
  return problems;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const problems = checkDist(process.argv[2] ?? 'dist');
  for (const p of problems) console.error(`check-dist: ${p}`);
  process.exit(problems.length ? 1 : 0);
}
