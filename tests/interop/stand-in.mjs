// What the real-client tests share: a loopback stand-in for the chat-completions service, the
// environment that points sorvane at it, the image fixture, and the reading of a stdio transcript
// written by record-stdio.mjs.
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const binary = process.env.SORVANE_BINARY;
export const recorder = path.join(here, 'record-stdio.mjs');
export const pixelPng = path.join(here, 'fixtures', 'pixel.png');
export const answer = '一个像素';
export const apiKey = 'interop-key';

// Starts the stand-in service. Each POST to the chat-completions path is kept in `posts` (headers
// and parsed body) and answered with `answer`.
export async function startStandIn() {
  const posts = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      if (request.method === 'POST' && request.url === '/v1/chat/completions') {
        posts.push({ headers: request.headers, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({
          id: 'x', created: 1, model: 'glm-4v-flash',
          choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: answer } }],
        }));
        return;
      }
      response.writeHead(404);
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const baseUrl = `http://127.0.0.1:${server.address().port}/v1`;
  return { posts, baseUrl, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The environment sorvane needs to ask the stand-in.
export function serverEnv(baseUrl) {
  return { API_KEY: apiKey, SORVANE_BASE_URL: baseUrl };
}

// The current protocol revision, which a request names in its `_meta`.
export const modernRevision = '2026-07-28';
export const protocolVersionKey = 'io.modelcontextprotocol/protocolVersion';
export const serverInfoKey = 'io.modelcontextprotocol/serverInfo';

// The server's name and version as it reports them in either era: two texts.
export function assertServerInfo(info) {
  assert.deepEqual(Object.keys(info), ['name', 'version']);
  assert.equal(typeof info.name, 'string');
  assert.equal(typeof info.version, 'string');
}

// The tool as sorvane lists it.
export const tool = {
  name: 'chat_to_image',
  description: '可以对图片进行提问，分析图片，提取图片中的文本，生成图片摘要。支持本地图片和网络图片。',
  inputSchema: {
    type: 'object',
    properties: { image_paths: { items: { type: 'string' }, type: 'array' }, prompt: { type: 'string' } },
    required: ['prompt', 'image_paths'],
    $schema: 'http://json-schema.org/draft-07/schema#',
    title: 'Req',
  },
};

// What the stand-in must have received for one call that asks `prompt` about the fixture: one
// request with the key, the image as bare base64 text, then the prompt.
export function assertOnePost(posts, prompt) {
  assert.equal(posts.length, 1);
  assert.equal(posts[0].headers.authorization, `Bearer ${apiKey}`);
  assert.deepEqual(posts[0].body.messages, [{
    role: 'user',
    content: [
      { type: 'image_url', image_url: { url: fs.readFileSync(pixelPng).toString('base64') } },
      { type: 'text', text: prompt },
    ],
  }]);
}

// Reads a transcript and groups it by server process, in the order the processes first appear:
// [{pid, lines: [{dir, message}], exit, signal}]. Each line must be one JSON value.
export function readTranscript(file) {
  const processes = new Map();
  for (const text of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
    const entry = JSON.parse(text);
    if (!processes.has(entry.pid)) processes.set(entry.pid, { pid: entry.pid, lines: [] });
    const proc = processes.get(entry.pid);
    if ('exit' in entry) {
      proc.exit = entry.exit;
      proc.signal = entry.signal;
    } else {
      proc.lines.push({ dir: entry.dir, message: JSON.parse(entry.line) });
    }
  }
  return [...processes.values()];
}

// The requests a process received, in order.
export function requests(proc) {
  return proc.lines.filter((l) => l.dir === 'in' && 'id' in l.message).map((l) => l.message);
}

// The methods of the requests a process received, in order.
export function requestMethods(proc) {
  return requests(proc).map((request) => request.method);
}

// The server's answer to the request with this method, on that process.
export function answerTo(proc, method) {
  const request = proc.lines.find((l) => l.dir === 'in' && l.message.method === method && 'id' in l.message);
  if (!request) return undefined;
  return proc.lines.find((l) => l.dir === 'out' && l.message.id === request.message.id)?.message;
}
