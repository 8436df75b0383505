// Interop check with the official MCP TypeScript SDK: its Client starts
// vexa-mcp over stdio on a temporary data directory and must be able to
// initialise, list and validate the tools, and call them.
//
//   node client.mjs path/to/vexa-mcp
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CallToolResultSchema,
  InitializeResultSchema,
  JSONRPCResponseSchema,
  ListToolsResultSchema,
  ToolSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';

const server = process.argv[2];
if (!server) {
  console.error('usage: node client.mjs path/to/vexa-mcp');
  process.exit(2);
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}
// Parses with an SDK schema and fails with zod's own report.
function parsed(schema, value, what) {
  const outcome = schema.safeParse(value);
  if (!outcome.success) throw new Error(`${what} does not match the SDK schema: ${outcome.error.message}`);
  return outcome.data;
}

const dataDir = mkdtempSync(join(tmpdir(), 'vexa-interop-'));
const env = { ...getDefaultEnvironment(), VEXA_DATA_DIR: dataDir };

// A plain exchange of raw lines, so request id 0 is proven independently of
// how the SDK numbers its requests.
function rawExchange(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(server, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const answers = [];
    createInterface({ input: child.stdout }).on('line', (line) => answers.push(line));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, answers }));
    child.stdin.end(lines.map((m) => JSON.stringify(m) + '\n').join(''));
  });
}

const clientInfo = { name: 'vexa-interop', version: '1.0.0' };

try {
  await check('raw exchange answers request id 0', async () => {
    const { code, answers } = await rawExchange([
      { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo } },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 0, method: 'tools/call', params: { name: 'vexa_workspace_get', arguments: {} } },
    ]);
    equal(code, 0, 'exit status at end of input');
    equal(answers.length, 2, 'answer count (the notification gets none)');
    const init = parsed(JSONRPCResponseSchema, JSON.parse(answers[0]), 'initialize answer');
    equal(init.id, 0, 'initialize id');
    const result = parsed(InitializeResultSchema, init.result, 'initialize result');
    equal(result.protocolVersion, '2025-06-18', 'protocol version');
    const call = parsed(JSONRPCResponseSchema, JSON.parse(answers[1]), 'tools/call answer');
    equal(call.id, 0, 'tools/call id');
    const envelope = parsed(CallToolResultSchema, call.result, 'tools/call result');
    equal(envelope.isError, false, 'isError');
    equal(envelope.content[0].text, 'null', 'workspace of an empty data directory');
  });

  const client = new Client(clientInfo);
  const transport = new StdioClientTransport({ command: server, args: [], env, stderr: 'inherit' });
  const sent = [];
  const originalSend = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return originalSend(message, options);
  };

  await check('SDK client connects (its first request id is 0)', async () => {
    await client.connect(transport);
    equal(client.getServerVersion(), { name: 'vexa-local', version: '0.3.8' }, 'serverInfo');
    equal(client.getServerCapabilities(), { tools: { listChanged: false } }, 'capabilities');
    const initialize = sent.find((m) => m.method === 'initialize');
    expect(initialize, 'the SDK sent no initialize request');
    equal(initialize.id, 0, 'id of the SDK initialize request');
  });

  let tools = [];
  await check('tools/list descriptors validate against the SDK schemas', async () => {
    const listed = parsed(ListToolsResultSchema, await client.listTools(), 'tools/list result');
    tools = listed.tools;
    expect(tools.length >= 14, `expected at least 14 tools, got ${tools.length}`);
    equal(tools[0].name, 'vexa_connection_check', 'first tool');
    const validator = new AjvJsonSchemaValidator();
    for (const tool of tools) {
      parsed(ToolSchema, tool, `descriptor ${tool.name}`);
      expect(/^vexa_[a-z_]+$/.test(tool.name), `tool name ${tool.name}`);
      expect(tool.inputSchema.additionalProperties === false || !tool.name.startsWith('vexa_'),
        `${tool.name} allows additional properties`);
      // Each input schema must compile as JSON Schema.
      validator.getValidator(tool.inputSchema);
    }
    const create = tools.find((t) => t.name === 'vexa_workspace_create');
    const validate = validator.getValidator(create.inputSchema);
    expect(validate({ name: 'Band' }).valid, 'a name should satisfy the workspace.create schema');
    expect(!validate({}).valid, 'a missing name should fail the workspace.create schema');
  });

  let workspaceId;
  await check('vexa_workspace_create then vexa_workspace_get', async () => {
    const created = parsed(CallToolResultSchema,
      await client.callTool({ name: 'vexa_workspace_create', arguments: { name: '  Interop band  ' } }),
      'workspace.create result');
    equal(created.isError, false, 'workspace.create isError');
    const value = created.structuredContent;
    equal(value.existing, false, 'existing');
    equal(value.name, 'Interop band', 'trimmed name');
    equal(JSON.parse(created.content[0].text), value, 'text content equals structuredContent');
    workspaceId = value.id;

    const got = parsed(CallToolResultSchema,
      await client.callTool({ name: 'vexa_workspace_get', arguments: {} }), 'workspace.get result');
    equal(got.isError, false, 'workspace.get isError');
    equal(got.structuredContent.id, workspaceId, 'workspace id');
    equal(got.structuredContent.name, 'Interop band', 'workspace name');
    expect(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(got.structuredContent.createdAt), 'createdAt form');
  });

  await check('failures arrive as isError results', async () => {
    const unknown = parsed(CallToolResultSchema,
      await client.callTool({ name: 'vexa_schema_describe', arguments: { entity: 'Gigs' } }), 'schema.describe result');
    equal(unknown.isError, true, 'schema.describe isError');
    equal(unknown.content, [{ type: 'text', text: 'unknown entity: Gigs' }], 'schema.describe content');
    expect(unknown.structuredContent === undefined, 'a failure carries no structuredContent');

    const missing = parsed(CallToolResultSchema,
      await client.callTool({ name: 'vexa_records_get', arguments: {} }), 'records.get result');
    equal(missing.isError, true, 'records.get without arguments isError');
    expect(missing.content[0].text.length > 0, 'records.get failure has a message');
  });

  await check('protocol errors reach the SDK as errors', async () => {
    let error;
    try {
      await client.callTool({ name: 'vexa_no_such_tool', arguments: {} });
    } catch (e) {
      error = e;
    }
    expect(error, 'an unknown tool did not fail');
    equal(error.code, -32602, 'error code');
    expect(String(error.message).includes('unknown Vexa tool'), `message: ${error.message}`);
  });

  await client.close();
} catch (error) {
  failed++;
  console.log(`FAIL interop run: ${error?.stack ?? error}`);
} finally {
  rmSync(dataDir, { recursive: true, force: true });
}

console.log(`mcp interop: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
