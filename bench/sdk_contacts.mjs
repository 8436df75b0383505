// By hand: the contact search (records list with a query) as a host sees it
// through the official MCP TypeScript SDK client, which validates every
// answer against the tool's output schema, next to the same call in
// speed_driver's plain pipe row "records list query (contacts)".
//
//   node bench/sdk_contacts.mjs SERVER DIR [ITERATIONS]
//
// DIR is a workspace made by `speed_driver populate`; the server works on a
// private copy of it. Needs the packages of tests/interop (scripts/setup.sh).
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sdk = new URL('../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm/', import.meta.url);
const { Client } = await import(new URL('client/index.js', sdk));
const { StdioClientTransport, getDefaultEnvironment } = await import(new URL('client/stdio.js', sdk));

const [server, dir, count = '100'] = process.argv.slice(2);
if (!server || !dir) {
  console.error('usage: node bench/sdk_contacts.mjs SERVER DIR [ITERATIONS]');
  process.exit(2);
}
const iterations = Number(count);
const workspaceId = readFileSync(join(dir, 'bench-workspace'), 'utf8').trim();
const copy = mkdtempSync(join(tmpdir(), 'vexa-sdk-bench-'));
cpSync(dir, join(copy, 'ws'), { recursive: true });

const client = new Client({ name: 'vexa-bench', version: '1.0.0' });
const transport = new StdioClientTransport({
  command: server,
  args: [],
  env: { ...getDefaultEnvironment(), VEXA_DATA_DIR: join(copy, 'ws') },
  stderr: 'inherit',
});
try {
  await client.connect(transport);
  // The same queries as the driver's row, alternately.
  const call = (i) =>
    client.callTool({
      name: 'vexa_records_list',
      arguments: { workspaceId, entity: 'contacts', query: i % 2 ? 'müller' : 'anna 12' },
    });
  for (let i = 0; i < 3; i++) await call(i); // warm the page cache
  const ms = [];
  for (let i = 0; i < iterations; i++) {
    const start = process.hrtime.bigint();
    const answer = await call(i);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (answer.isError) throw new Error(`call failed: ${JSON.stringify(answer).slice(0, 400)}`);
  }
  ms.sort((a, b) => a - b);
  const at = (p) => ms[Math.min(ms.length - 1, Math.round(p * (ms.length - 1)))];
  console.log(`${'records list query (contacts, SDK)'.padEnd(36)} p50 ${at(0.5).toFixed(2)} ms  p99 ${at(0.99).toFixed(2)} ms`);
} finally {
  await client.close();
  rmSync(copy, { recursive: true, force: true });
}
