// Drives `halvex mcp` with the MCP client SDK over standard input and output,
// the way an agent host does, and checks every answer as whole text.
// Usage: node client.mjs HALVEX_BINARY TMPDIR
// Prints "ok: N checks" and exits 0, or prints the first mismatch and exits 1.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import process from 'node:process';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const [binary, tmp] = process.argv.slice(2);
if (!binary || !tmp) {
  console.error('usage: node client.mjs HALVEX_BINARY TMPDIR');
  process.exit(2);
}

// File modes in the answers are those of a 022 umask.
process.umask(0o022);
const docs = join(tmp, 'docs');
mkdirSync(join(docs, 'sub'), { recursive: true });
writeFileSync(join(docs, 'guide.md'), '# Guide\nBake the bread at dawn.\n');
writeFileSync(join(docs, 'sub', 'notes.txt'), 'flour, water, salt\n');

let checks = 0;
const transportErrors = [];
let stderr = '';

// `template` is the expected text with placeholders for what differs from run
// to run: {n} a decimal number, {sha} 64 hexadecimal digits.
function like(actual, template, what) {
  const pattern = template
    .split(/(\{n\}|\{sha\})/)
    .map((part) => (part === '{n}' ? '[0-9]+' : part === '{sha}' ? '[0-9a-f]{64}' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    .join('');
  assert.match(actual, new RegExp(`^${pattern}$`), `${what}:\n  got  ${actual}\n  want ${template}`);
  checks++;
}

function same(actual, expected, what) {
  assert.deepStrictEqual(actual, expected, what);
  checks++;
}

// One tool call: the single text block of a result that is not an error.
async function text(client, name, args, what = name) {
  const result = await client.callTool({ name, arguments: args });
  same(Object.keys(result).sort(), ['content'], `${what}: result members (${JSON.stringify(result)})`);
  same(result.content.length, 1, `${what}: one content block`);
  same(result.content[0].type, 'text', `${what}: text block`);
  return result.content[0].text;
}

const transport = new StdioClientTransport({
  command: binary,
  args: ['mcp', '--data-dir', join(tmp, 'data'), '--app-id', 'a', '--principal-id', 'p', '--test-provider', 'deterministic'],
  env: process.env,
  stderr: 'pipe',
});
transport.stderr.on('data', (chunk) => {
  stderr += chunk;
});
const client = new Client({ name: 'halvex-e2e', version: '1.0.0' });
client.onerror = (error) => transportErrors.push(error);

let exited;
try {
  await client.connect(transport);
  // The transport forgets its child when it closes it; keep hold of it to
  // see how the server ended.
  const child = transport._process;
  exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  same(client.getServerVersion(), { name: 'halvex', version: '1.3.1' }, 'server version');
  same(client.getServerCapabilities(), { tools: {} }, 'server capabilities');
  same(await client.ping(), {}, 'ping');

  const { tools } = await client.listTools();
  same(
    tools.map((t) => t.name),
    ['find', 'search', 'read', 'list', 'tree', 'remember', 'write', 'edit', 'add_resource', 'grep', 'glob', 'forget', 'health'],
    'tool names in order',
  );
  same(tools.map((t) => t.inputSchema.type), Array(13).fill('object'), 'input schemas are objects');

  const uri = 'pellor://resources/notes/todo.md';
  same(
    await text(client, 'write', { uri, content: 'Buy milk — café\nCall Ann\nBuy milk again\n' }),
    `{"id":"325e562b989d569b83238cf8c446ba39","uri":"${uri}"}`,
    'write',
  );
  same(
    await text(client, 'read', { uris: [uri] }),
    `{"results":[{"content":"Buy milk — café\\nCall Ann\\nBuy milk again\\n","uri":"${uri}"}]}`,
    'read',
  );
  same(
    await text(client, 'edit', { uri, old_string: 'milk', new_string: 'bread', replace_all: true }),
    `{"replaced":true,"uri":"${uri}"}`,
    'edit',
  );
  same(
    await text(client, 'read', { uris: uri }, 'read after edit'),
    `{"results":[{"content":"Buy bread — café\\nCall Ann\\nBuy bread again\\n","uri":"${uri}"}]}`,
    'read after edit',
  );

  // find and search differ only in the retrieval mode they ask for, which
  // changes nothing here.
  for (const tool of ['find', 'search']) {
    like(
      await text(client, tool, { query: 'bread café', limit: 5 }),
      '{"hits":[{"conflicted":false,"content":"Buy bread — café\\nCall Ann\\nBuy bread again\\n","domain":"knowledge",' +
        '"id":"ctx-963711fc5d0deadb626fbb8cfe81e70d2ff51ae804f243991ccfb3d9dad42637",' +
        '"score":{"authority":1.0,"conflict_penalty":0.0,"dense":0.007769632153213024,"freshness":1.0,' +
        '"lexical":0.49502426385879517,"rerank":0.0,"scope":1.0,"total":0.49502426385879517},' +
        `"source":{"kind":"source","locator":"${uri}","observed_at_unix_ms":0,` +
        `"revision_or_digest":"sha256:20fbcf3f36e33aaec6c858a989b7ed82bf73c4f8a62c4771999de3578baffb41","source_id":"${uri}"}}],` +
        '"trace":{"candidates":1,"rejected":{},"relations":[],"request_id":"mcp-{n}",' +
        '"selected":["ctx-963711fc5d0deadb626fbb8cfe81e70d2ff51ae804f243991ccfb3d9dad42637"]}}',
      tool,
    );
  }

  same(
    await text(client, 'remember', { messages: [{ role: 'user', content: 'The user prefers tabs over spaces' }] }),
    '{"memory_ids":["mem-4ff3d6cba129ce8431e93226fd32865f21b0549781ee14707475888f53014849"],"stored":1}',
    'remember',
  );
  // `messages` as the tool list announces it: a string.
  same(
    await text(client, 'remember', { messages: 'use tabs' }, 'remember a string'),
    '{"memory_ids":["mem-f3262bcc909fa9c258cc57f7261b59c39604de7b6fb6cfe56cd976f630adf8f0"],"stored":1}',
    'remember a string',
  );

  const added = await text(client, 'add_resource', { path: docs });
  like(
    added,
    '{"generation":1,"problems":[],"processed":2,"removed":0,"resource_id":"resource-{n}","revision":"sha256:{sha}","status":"reindexed","unchanged":0}',
    'add_resource',
  );
  // Ingested files live in a directory named after the resource id.
  const resourceDir = `resource-${createHash('sha256').update(JSON.parse(added).resource_id).digest('hex')}`;

  same(
    await text(client, 'health', {}),
    '{"capabilities":{"data_format_version":1,"features":{' +
      '"adaptive_memory":{"built":true,"configured":true,"ready":true},' +
      '"context_fs":{"built":true,"configured":true,"ready":true},' +
      '"dense_search":{"built":true,"configured":true,"ready":true},' +
      '"exact_context_budget":{"built":true,"configured":true,"ready":true},' +
      '"graph_lite":{"built":true,"configured":true,"ready":true},' +
      '"intent_expansion":{"built":true,"configured":false,"ready":false,"reason":"language model provider is not configured"},' +
      '"rerank":{"built":true,"configured":false,"ready":false,"reason":"rerank provider is not configured"},' +
      '"resource_sync":{"built":true,"configured":true,"ready":true},' +
      '"skill_evolution":{"built":true,"configured":true,"ready":true},' +
      '"snapshots":{"built":true,"configured":true,"ready":true},' +
      '"sparse_search":{"built":true,"configured":true,"ready":true},' +
      '"task_episode":{"built":true,"configured":true,"ready":true},' +
      '"use_outcome_feedback":{"built":true,"configured":true,"ready":true}},' +
      '"protocol_version":"1.3","readiness":"ready","retrieval":{"modes":["quick","thinking"],"rerank":false,"sparse":"bm25"}},' +
      '"healthy":true}',
    'health',
  );

  const todoInfo = 'FileInfo { name: \\"todo.md\\", size: 45, mode: 420, mod_time: SystemTime { tv_sec: {n}, tv_nsec: {n} }, is_dir: false }';
  like(await text(client, 'list', { uri: 'pellor://resources/notes' }), `{"entries":["${todoInfo}"]}`, 'list');

  const dirInfo = (name) => `FileInfo { name: \\"${name}\\", size: {n}, mode: 493, mod_time: SystemTime { tv_sec: {n}, tv_nsec: {n} }, is_dir: true }`;
  const fileInfo = (name, size) =>
    `FileInfo { name: \\"${name}\\", size: ${size}, mode: 420, mod_time: SystemTime { tv_sec: {n}, tv_nsec: {n} }, is_dir: false }`;
  const node = (rel, info) => `"TreeEntry { path: \\"/resources/${rel}\\", rel_path: \\"${rel}\\", info: ${info}, extra: {} }"`;
  like(
    await text(client, 'tree', {}),
    `{"nodes":[${[
      node('notes', dirInfo('notes')),
      node('notes/todo.md', todoInfo),
      node(resourceDir, dirInfo(resourceDir)),
      node(`${resourceDir}/sub`, dirInfo('sub')),
      node(`${resourceDir}/sub/notes.txt`, fileInfo('notes.txt', 19)),
      node(`${resourceDir}/guide.md`, fileInfo('guide.md', 32)),
    ].join(',')}]}`,
    'tree',
  );

  same(
    await text(client, 'grep', { uri: 'pellor://resources/notes', pattern: 'bread' }),
    '{"result":"GrepResult { matches: [' +
      'GrepMatch { file: \\"todo.md\\", line: 1, content: \\"Buy bread — café\\" }, ' +
      'GrepMatch { file: \\"todo.md\\", line: 3, content: \\"Buy bread again\\" }], count: 2 }"}',
    'grep',
  );

  same(
    await text(client, 'glob', { pattern: '**/*.md' }),
    '{"result":"GlobPage { entries: [' +
      'GlobEntry { path: \\"/resources/notes/todo.md\\", rel_path: \\"notes/todo.md\\", name: \\"todo.md\\", is_dir: false }, ' +
      `GlobEntry { path: \\"/resources/${resourceDir}/guide.md\\", rel_path: \\"${resourceDir}/guide.md\\", name: \\"guide.md\\", is_dir: false }], ` +
      'next_token: None }"}',
    'glob',
  );

  like(
    await text(client, 'forget', { uri }),
    `{"receipt":"MutationReceipt { operation: \\"delete\\", uri: \\"${uri}\\", previous_revision: None, revision: None, committed_at_unix_ms: {n} }"}`,
    'forget',
  );

  // A failing tool is an ordinary result marked as an error.
  const gone = await client.callTool({ name: 'read', arguments: { uris: [uri] } });
  same(gone.isError, true, 'read after forget: isError');
  like(
    gone.content[0].text,
    `{"code":"not_found","message":"not found: ${uri}","retryable":false,"request_id":"mcp-{n}"}`,
    'read after forget',
  );

  // An unknown tool is a protocol error.
  await assert.rejects(
    client.callTool({ name: 'Find', arguments: {} }),
    (e) => e instanceof McpError && e.code === -32602 && e.message === 'MCP error -32602: unknown tool "Find"',
  );
  checks++;

  await client.close();
  same(await exited, { code: 0, signal: null }, 'server exit');
  same(transportErrors.map(String), [], 'transport errors');
} catch (e) {
  console.error(e instanceof assert.AssertionError ? e.message : e);
  console.error(`server standard error:\n${stderr}`);
  await client.close().catch(() => {});
  process.exit(1);
}
console.log(`ok: ${checks} checks`);
