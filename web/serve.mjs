// Serves a folder (and, for the tests, more folders under other paths) on
// 127.0.0.1. Usage: node web/serve.mjs FOLDER [PORT]
import {createServer} from 'node:http';
import {readFile} from 'node:fs/promises';
import {extname, join, normalize, resolve, sep} from 'node:path';
import {pathToFileURL} from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
};

// mounts: {'/': folder, '/standin/': folder, ...}. Resolves to the server,
// listening, with its port in server.port.
export function serve(mounts, port = 0) {
  const entries = Object.entries(mounts)
    .map(([prefix, folder]) => [prefix, resolve(folder)])
    .sort((a, b) => b[0].length - a[0].length);
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const mount = entries.find(([prefix]) => path.startsWith(prefix));
    let file = null;
    if (mount && (request.method === 'GET' || request.method === 'HEAD')) {
      let rest = path.slice(mount[0].length);
      if (rest === '' || rest.endsWith('/'))
        rest += 'index.html';
      const candidate = normalize(join(mount[1], rest));
      if (candidate.startsWith(mount[1] + sep))
        file = candidate;
    }
    try {
      if (!file)
        throw new Error('not found');
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'no-cache',
      });
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch {
      response.writeHead(404, {'Content-Type': 'text/plain'});
      response.end('not found\n');
    }
  });
  return new Promise((done) => server.listen(port, '127.0.0.1', () => {
    server.port = server.address().port;
    done(server);
  }));
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const folder = process.argv[2];
  if (!folder) {
    console.error('usage: node web/serve.mjs FOLDER [PORT]');
    process.exit(2);
  }
  const server = await serve({'/': folder}, Number(process.argv[3] || 8080));
  console.log(`Serving ${folder} on http://127.0.0.1:${server.port}/ (Ctrl-C ends)`);
}
