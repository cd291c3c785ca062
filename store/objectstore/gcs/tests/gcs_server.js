// A small Google Cloud Storage test server for the subset the store uses:
// resumable uploads, object listing with page tokens (pages of 3), media
// downloads with ranges, and an OAuth token endpoint that checks the JWT
// grant's RS256 signature with the openssl tool.
//   node gcs_server.js <public key PEM or "-">
// Prints {"port": N}. With a key, storage requests need the issued token.
'use strict';
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');

const pub = process.argv[2];
const objects = new Map();  // "bucket/name" -> Buffer
const sessions = new Map();
const trace = process.env.GCS_SERVER_TRACE === '1';  // id -> {bucket, name, chunks, size}
const issued = new Set();
const PAGE = 3;

// JSON replies carry their length instead of coming in chunks: the official
// client on Debian's Node.js 18 takes some chunked replies for cut short
// ("Premature close").
function sendJson(res, code, value) {
  const body = JSON.stringify(value);
  res.writeHead(code, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function error(res, code, reason, message) {
  sendJson(res, code, { error: { code, message, errors: [{ reason, message }] } });
}

function verifyJwt(jwt) {
  const parts = jwt.split('.');
  if (parts.length !== 3) return false;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gcsjwt-'));
  try {
    fs.writeFileSync(path.join(dir, 'in'), parts[0] + '.' + parts[1]);
    fs.writeFileSync(path.join(dir, 'sig'), Buffer.from(parts[2], 'base64url'));
    execFileSync('openssl', ['dgst', '-sha256', '-verify', pub, '-signature', path.join(dir, 'sig'),
                             path.join(dir, 'in')], { stdio: 'ignore' });
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString());
    return claims.scope && claims.iss && claims.exp > claims.iat;
  } catch (e) {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (trace) console.error(req.method, req.url, req.headers['content-range'] || '', body.length);
    const url = new URL(req.url, 'http://x');
    const q = url.searchParams;
    if (req.method === 'POST' && url.pathname === '/token') {
      const form = new URLSearchParams(body.toString());
      if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer' ||
          !verifyJwt(form.get('assertion') || '')) {
        sendJson(res, 400, { error: 'invalid_grant', error_description: 'Invalid JWT Signature.' });
        return;
      }
      const token = crypto.randomBytes(16).toString('hex');
      issued.add(token);
      sendJson(res, 200, { access_token: token, expires_in: 3600, token_type: 'Bearer' });
      return;
    }
    if (pub !== '-') {
      const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
      if (!m || !issued.has(m[1])) return error(res, 401, 'required', 'Login Required');
    }
    let m;
    if (req.method === 'POST' && (m = /^\/upload\/storage\/v1\/b\/([^/]+)\/o$/.exec(url.pathname)) &&
        q.get('uploadType') === 'resumable') {
      const name = q.get('name') || JSON.parse(body.toString() || '{}').name;
      if (!name) return error(res, 400, 'required', 'Required');
      const id = crypto.randomBytes(8).toString('hex');
      sessions.set(id, { bucket: decodeURIComponent(m[1]), name, chunks: [], size: 0 });
      res.writeHead(200, { location: `http://${req.headers.host}/upload/storage/v1/b/${m[1]}/o?uploadType=resumable&upload_id=${id}` });
      res.end();
      return;
    }
    if (url.pathname.startsWith('/upload/') && q.get('upload_id')) {
      const s = sessions.get(q.get('upload_id'));
      if (!s) return error(res, 404, 'notFound', 'No such upload');
      if (req.method === 'DELETE') { sessions.delete(q.get('upload_id')); res.writeHead(499); res.end(); return; }
      // The Node.js client asks with "bytes 0-*/*" before its first chunk.
      const cr = /^bytes (?:(\d+)-(\d+|\*)|\*)\/(\d+|\*)$/.exec(req.headers['content-range'] || '');
      if (!cr) return error(res, 400, 'invalid', 'bad Content-Range ' + req.headers['content-range']);
      if (cr[1] !== undefined) {
        if (+cr[1] !== s.size || (cr[2] !== '*' && +cr[2] - +cr[1] + 1 !== body.length)) {
          return error(res, 400, 'invalid', 'bad offset');
        }
        s.chunks.push(body);
        s.size += body.length;
      }
      // "N-*/*" carries the rest of an object of unknown size in one request,
      // which its end completes.
      if (cr[3] === '*' && cr[2] !== '*') {
        if (s.size % (256 * 1024) !== 0) return error(res, 400, 'invalid', 'chunk not a multiple of 256 KiB');
        res.writeHead(308, s.size ? { range: `bytes=0-${s.size - 1}` } : {});
        res.end();
        return;
      }
      if (cr[3] !== '*' && +cr[3] !== s.size) return error(res, 400, 'invalid', 'size mismatch');
      const data = Buffer.concat(s.chunks);
      objects.set(s.bucket + '/' + s.name, data);
      sessions.delete(q.get('upload_id'));
      sendJson(res, 200, { kind: 'storage#object', bucket: s.bucket, name: s.name, size: String(data.length),
                          md5Hash: crypto.createHash('md5').update(data).digest('base64') });
      return;
    }
    if (req.method === 'GET' && (m = /^\/storage\/v1\/b\/([^/]+)\/o$/.exec(url.pathname))) {
      const bucket = decodeURIComponent(m[1]);
      const prefix = q.get('prefix') || '';
      const names = [...objects.keys()].filter((k) => k.startsWith(bucket + '/'))
        .map((k) => k.slice(bucket.length + 1)).filter((n) => n.startsWith(prefix)).sort();
      const start = q.get('pageToken') ? +Buffer.from(q.get('pageToken'), 'base64').toString() : 0;
      const page = names.slice(start, start + PAGE);
      const out = { kind: 'storage#objects', items: page.map((name) => ({ name })) };
      if (start + PAGE < names.length) out.nextPageToken = Buffer.from(String(start + PAGE)).toString('base64');
      sendJson(res, 200, out);
      return;
    }
    if (req.method === 'GET' && (m = /^\/(?:download\/)?storage\/v1\/b\/([^/]+)\/o\/(.+)$/.exec(url.pathname))) {
      const key = decodeURIComponent(m[1]) + '/' + decodeURIComponent(m[2]);
      const data = objects.get(key);
      if (!data) return error(res, 404, 'notFound', 'No such object: ' + key);
      if (q.get('alt') !== 'media') {
        sendJson(res, 200, { name: decodeURIComponent(m[2]), size: String(data.length) });
        return;
      }
      const r = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      if (r) {
        const a = +r[1];
        const b = r[2] === '' ? data.length - 1 : Math.min(+r[2], data.length - 1);
        if (a >= data.length) { res.writeHead(416); res.end(); return; }
        res.writeHead(206, { 'content-range': `bytes ${a}-${b}/${data.length}`, 'content-length': b - a + 1 });
        res.end(data.subarray(a, b + 1));
        return;
      }
      res.writeHead(200, { 'content-length': data.length });
      res.end(data);
      return;
    }
    error(res, 404, 'notFound', 'Not Found');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 10 * 60 * 1000);
