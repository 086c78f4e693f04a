// Drives the real sorvane binary with the official TypeScript SDK's v2 client in its `auto` version
// negotiation: it first probes a short-lived sibling process with `server/discover`, then starts the
// real session process in the era the probe found. A recorder between the client and the binary
// keeps every protocol line of both processes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import {
  answer, answerTo, assertOnePost, assertServerInfo, binary, modernRevision, pixelPng, protocolVersionKey,
  readTranscript, recorder, requestMethods, requests, serverEnv, startStandIn, tool,
} from './stand-in.mjs';

assert.ok(binary, 'SORVANE_BINARY names the sorvane executable');

const prompt = '几个像素？';
let standIn;
let workDir;
let transcript;
let client;

before(async () => {
  standIn = await startStandIn();
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-sdk-v2-'));
  transcript = path.join(workDir, 'transcript.ndjson');
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [recorder, transcript, binary],
    env: { ...process.env, ...serverEnv(standIn.baseUrl) },
    stderr: 'ignore',
  });
  client = new Client({ name: 'sorvane-interop-v2', version: '1.0.0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await standIn?.close();
  fs.rmSync(workDir, { recursive: true, force: true });
});

test('auto negotiation settles on the current revision', () => {
  assert.equal(client.getProtocolEra(), 'modern');
  assert.equal(client.getNegotiatedProtocolVersion(), modernRevision);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assertServerInfo(client.getServerVersion());
});

test('lists chat_to_image', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools, [tool]);
});

test('answers a question about the image fixture', async () => {
  const { content, isError } = await client.callTool({
    name: 'chat_to_image', arguments: { prompt, image_paths: [pixelPng] },
  });
  assert.deepEqual({ content, isError }, { content: [{ type: 'text', text: answer }], isError: false });
  assertOnePost(standIn.posts, prompt);
});

test('a failing question is a tool result the model reads', async () => {
  const { content, isError } = await client.callTool({
    name: 'chat_to_image', arguments: { prompt, image_paths: ['/nonexistent/y.png'] },
  });
  assert.deepEqual({ content, isError }, {
    content: [{ type: 'text', text: 'No such file or directory (os error 2)' }], isError: true,
  });
});

test('the probe ran on a process of its own, and the session on a fresh one without a probe', () => {
  const [probe, session, ...rest] = readTranscript(transcript);
  assert.deepEqual(rest, []);
  assert.deepEqual(requestMethods(probe), ['server/discover']);
  assert.deepEqual(answerTo(probe, 'server/discover').result.supportedVersions, [modernRevision]);
  assert.deepEqual(requestMethods(session), ['tools/list', 'tools/call', 'tools/call']);
  for (const request of requests(session)) assert.equal(request.params._meta[protocolVersionKey], modernRevision);
});
