// One browser flow against the real server:  node run.mjs <flow>
// (run inside `unshare -rn`: the flow gets a network namespace of its own).

import { Harness } from './harness.mjs';
import * as account from './account-flows.mjs';
import * as settings from './settings-flows.mjs';
import * as service from './service-flows.mjs';
import * as live from './live-flows.mjs';
import * as view from './view-flows.mjs';

// The flows by family, one file each.
const families = [account, settings, service, live, view];
const flows = Object.assign({}, ...families.map((f) => f.flows));
const before = Object.assign({}, ...families.map((f) => f.before ?? {}));

const name = process.argv[2];
const flow = flows[name];
if (!flow) {
  console.error(`unknown flow ${name}; flows: ${Object.keys(flows).join(', ')}`);
  process.exit(2);
}
const harness = new Harness(name);
let failed = null;
try {
  await harness.start(before[name] ? await before[name](harness) : {});
  await flow(harness);
} catch (error) {
  failed = error;
}
await harness.finish();
if (failed || harness.problems.length) {
  if (failed) console.error(`flow ${name}: ${failed.stack ?? failed}`);
  for (const p of harness.problems) console.error(`flow ${name}: ${p}`);
  if (harness.serverLog) console.error(`server log:\n${harness.serverLog.slice(-4000)}`);
  console.log(`0 passed, 1 failed`);
  process.exit(1);
}
console.log(`flow ${name}: screenshots in ${harness.artifacts}`);
console.log('1 passed, 0 failed');

