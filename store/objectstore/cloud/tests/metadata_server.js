// A fake instance-metadata (IMDSv2) and container-credentials service on
// loopback. Prints {"port": N}. GET /__log lists the requests seen.
'use strict';
const http = require('http');
const TOKEN = 'imds-session-token';
const seen = [];
const creds = (id) => JSON.stringify({ Code: 'Success', AccessKeyId: id, SecretAccessKey: 'fixture-imds-secret',
                                      Token: 'fixture-imds-token', Expiration: '2099-01-01T00:00:00Z' });
const server = http.createServer((req, res) => {
  seen.push({ method: req.method, url: req.url, token: req.headers['x-aws-ec2-metadata-token'] || null,
              auth: req.headers.authorization || null });
  if (req.url === '/__log') { res.end(JSON.stringify(seen)); return; }
  if (req.method === 'PUT' && req.url === '/latest/api/token') {
    if (req.headers['x-aws-ec2-metadata-token-ttl-seconds'] !== '21600') { res.writeHead(400); res.end(); return; }
    res.end(TOKEN); return;
  }
  if (req.url.startsWith('/latest/')) {
    if (req.headers['x-aws-ec2-metadata-token'] !== TOKEN) { res.writeHead(401); res.end(); return; }
    if (req.url === '/latest/meta-data/iam/security-credentials/') { res.end('fixture-role\n'); return; }
    if (req.url === '/latest/meta-data/iam/security-credentials/fixture-role') { res.end(creds('AKIDIMDS')); return; }
  }
  if (req.url === '/container/creds') {
    if (req.headers.authorization !== 'fixture-container-auth') { res.writeHead(403); res.end(); return; }
    res.end(creds('AKIDCONTAINER')); return;
  }
  res.writeHead(404); res.end();
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 10 * 60 * 1000);
