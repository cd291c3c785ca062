// s3rver on loopback behind a recording proxy that recomputes the Signature
// Version 4 of every request with @smithy/signature-v4 and refuses a
// mismatch. It also records what s3rver does not keep (the encryption
// headers, multipart aborts) and can fail chosen requests.
//   node s3_server.js <dir> <access key> <secret> <bucket>
// Prints {"proxy": port, "s3rver": port} once both listen; GET /__log on the
// proxy returns the record.
'use strict';
const http = require('http');
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Hash } = require('@smithy/hash-node');

const [dir, accessKey, secret, bucket] = process.argv.slice(2);
const log = [];

function parseAuth(value) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(value || '');
  if (!m) return null;
  return { key: m[1], region: m[3], service: m[4], signed: m[5].split(';'), signature: m[6] };
}

async function verify(req) {
  const auth = parseAuth(req.headers.authorization);
  if (!auth || auth.key !== accessKey) return false;
  const url = new URL(req.url, 'http://x');
  const query = {};
  for (const [k, v] of url.searchParams) query[k] = v;
  const headers = {};
  for (const h of auth.signed) {
    if (req.headers[h] === undefined) return false;
    headers[h] = req.headers[h];
  }
  const d = req.headers['x-amz-date'];
  const date = new Date(Date.UTC(+d.slice(0, 4), +d.slice(4, 6) - 1, +d.slice(6, 8),
                                 +d.slice(9, 11), +d.slice(11, 13), +d.slice(13, 15)));
  const signer = new SignatureV4({
    credentials: { accessKeyId: accessKey, secretAccessKey: secret,
                   sessionToken: req.headers['x-amz-security-token'] },
    region: auth.region, service: auth.service, sha256: Hash.bind(null, 'sha256'),
    uriEscapePath: false, applyChecksum: false,
  });
  const signed = await signer.sign({
    method: req.method, protocol: 'http:', hostname: req.headers.host, path: url.pathname,
    query, headers,
  }, { signingDate: date });
  const mine = parseAuth(signed.headers.authorization || signed.headers.Authorization);
  return mine !== null && mine.signature === auth.signature &&
         mine.signed.join(';') === auth.signed.join(';');
}

// s3rver writes an object in place, so a read that overlaps a write of the
// same key gets a torn object, or a Content-Length that the body never
// reaches and no end (the reader then waits until its own timeout); the
// service replaces an object whole. The requests on one key are therefore
// forwarded one after another.
const keyQueues = new Map();
function oneAtATime(key, run) {
  const next = (keyQueues.get(key) || Promise.resolve()).then(() => new Promise(run));
  keyQueues.set(key, next);
  next.then(() => { if (keyQueues.get(key) === next) keyQueues.delete(key); });
}

function s3Error(res, status, code, message) {
  res.writeHead(status, { 'content-type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

async function main() {
  const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir,
                          configureBuckets: [{ name: bucket }] });
  const s3addr = await s3.run();
  const proxy = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      if (req.url === '/__log') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(log));
        return;
      }
      const url = new URL(req.url, 'http://x');
      const q = Object.fromEntries(url.searchParams);
      let ok = false;
      try { ok = await verify(req); } catch (e) { ok = false; }
      const entry = {
        method: req.method, path: url.pathname, query: q, signatureOk: ok, bytes: body.length,
        sse: req.headers['x-amz-server-side-encryption'] || null,
        kms: req.headers['x-amz-server-side-encryption-aws-kms-key-id'] || null,
        token: req.headers['x-amz-security-token'] !== undefined,
      };
      log.push(entry);
      if (!ok) return s3Error(res, 403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.');
      if (req.method === 'PUT' && url.pathname.includes('/fail-part/') && q.partNumber === '2') {
        return s3Error(res, 500, 'InternalError', 'injected part failure');
      }
      if (req.method === 'GET' && q.prefix !== undefined && q.prefix.startsWith('failpage/') &&
          q['continuation-token'] !== undefined) {
        return s3Error(res, 503, 'SlowDown', 'injected page failure');
      }
      if (req.method === 'DELETE' && q.uploadId !== undefined) {
        res.writeHead(204);
        res.end();
        return;
      }
      oneAtATime(url.pathname, (done) => {
        const fwd = http.request({ host: '127.0.0.1', port: s3addr.port, method: req.method,
                                   path: req.url, headers: req.headers }, (up) => {
          res.writeHead(up.statusCode, up.headers);
          up.pipe(res);
          // An answer cut short is cut short for the client too, rather
          // than left waiting for the rest.
          up.on('close', () => { if (!up.complete) res.destroy(); });
        });
        fwd.on('error', () => {
          if (res.headersSent) res.destroy();
          else s3Error(res, 502, 'BadGateway', 'upstream failed');
        });
        // The request is done, answered or failed.
        fwd.on('close', done);
        fwd.end(body);
      });
    });
  });
  proxy.keepAliveTimeout = 30000;
  proxy.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ proxy: proxy.address().port, s3rver: s3addr.port }) + '\n');
  });
}

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 10 * 60 * 1000);
main().catch((e) => { console.error('s3 test server:', e.message); process.exit(1); });
