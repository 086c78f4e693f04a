// Starts sorvane as a child process, performs the MCP handshake on its standard streams, calls
// chat_to_image once and prints the answer (or the error, with exit status 1).
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const [binary, ...args] = process.argv.slice(2);
const separator = args.indexOf('--');
if (separator < 1 || separator !== args.length - 2) {
  console.error('usage: scripts/ask IMAGE... -- "question"');
  process.exit(2);
}
const images = args.slice(0, separator);
const prompt = args[separator + 1];

const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
const lines = readline.createInterface({ input: child.stdout });

let exitStatus = 1;
lines.on('line', (line) => {
  const message = JSON.parse(line);
  if (message.id === 1) {
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    send({
      jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'chat_to_image', arguments: { prompt, image_paths: images } },
    });
  } else if (message.id === 2) {
    if (message.error) {
      console.error(`error ${message.error.code}: ${message.error.message}`);
    } else {
      console.log(message.result.content.map((item) => item.text).join('\n'));
      exitStatus = 0;
    }
    child.stdin.end();
  }
});
child.on('exit', () => process.exit(exitStatus));

send({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'sorvane-ask', version: '1.0.0' } },
});
