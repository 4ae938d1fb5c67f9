// The example server application: the smallest program that keeps the manager's server
// contract, with nothing to install beyond Node.js itself.
//
// The manager unpacks it into <instance>/server, writes config.json there (port, network,
// authorization, idleShutdownMs, capabilities) and certs/cert.pem + certs/key.pem, runs
// `npm install` and starts `node app.js` in that folder. This server then:
//   - serves HTTPS on 127.0.0.1:<port> with that certificate, so only this machine reaches it,
//     whatever the network setting says;
//   - answers GET /health with 200 {"serverId": "<instance folder name>"};
//   - answers GET / with a page naming the instance and its toolbox (toolbox.json in
//     <instance>/toolbox). It has no sign-in of its own, so with any authorization other than
//     "open" the page answers 403 instead of showing the toolbox to anyone;
//   - ends itself after idleShutdownMs without a request, when that is above 0, and on
//     SIGTERM or SIGINT.
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');

const serverDir = process.cwd();
const instanceDir = path.dirname(serverDir);
const serverId = path.basename(instanceDir);

function readJSON(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    return null;
  }
}

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(config) {
  const toolbox = readJSON(path.join(instanceDir, 'toolbox', 'toolbox.json')) || {};
  const rows = [
    ['Server', serverId],
    ['Toolbox', toolbox.name || toolbox.id || '(no toolbox.json)'],
    ['About the toolbox', toolbox.description || ''],
    ['Network', config.network],
    ['Authorization', config.authorization],
  ];
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Hello from Kessimbar</title></head>
<body style="font-family: sans-serif; margin: 40px">
<h1>Hello from Kessimbar</h1>
<p>This page is served by the example server application of a server instance.</p>
<table>
${rows.map(([k, v]) => `<tr><th align="left">${escapeHTML(k)}</th><td>${escapeHTML(v)}</td></tr>`).join('\n')}
</table>
</body>
</html>
`;
}

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(body);
}

function main() {
  const config = readJSON(path.join(serverDir, 'config.json')) || {};
  const port = Number(config.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    console.error(`example server: no usable port in config.json (${config.port})`);
    process.exit(2);
  }
  const idleMs = Number(config.idleShutdownMs) || 0;
  let idleTimer = null;
  const touch = () => {
    if (idleMs <= 0) return;
    clearTimeout(idleTimer);
    idleTimer = setTimeout(() => {
      console.log(`example server: idle for ${idleMs} ms, exiting`);
      process.exit(0);
    }, idleMs);
  };

  const tls = {
    cert: fs.readFileSync(path.join(serverDir, 'certs', 'cert.pem')),
    key: fs.readFileSync(path.join(serverDir, 'certs', 'key.pem')),
  };
  const server = https.createServer(tls, (req, res) => {
    touch();
    const url = req.url.split('?')[0];
    if (req.method === 'GET' && url === '/health') {
      return send(res, 200, 'application/json', JSON.stringify({ serverId }));
    }
    if (req.method === 'GET' && url === '/') {
      if (config.authorization !== 'open') {
        return send(res, 403, 'text/plain; charset=utf-8',
          'This example server has no sign-in: launch it with the authorization "open".\n');
      }
      return send(res, 200, 'text/html; charset=utf-8', page(config));
    }
    return send(res, 404, 'text/plain; charset=utf-8', 'not found\n');
  });
  server.listen(port, '127.0.0.1', () => {
    console.log(`example server: ${serverId} listening on https://127.0.0.1:${port}`);
    touch();
  });
  for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
}

main();
