// Drives the test server with @google-cloud/storage: a resumable upload
// in several chunks, a listing over several pages, whole and ranged reads.
//   node gcs_client_check.js <host:port>
'use strict';
const { Storage } = require('@google-cloud/storage');
const crypto = require('crypto');

async function main() {
  const storage = new Storage({ apiEndpoint: 'http://' + process.argv[2], projectId: 'test' });
  const bucket = storage.bucket('bkt');
  const data = crypto.randomBytes(600 * 1024);
  await bucket.file('dir/big').save(data, { resumable: true, chunkSize: 256 * 1024, validation: false });
  for (let i = 0; i < 5; i++) await bucket.file('dir/f' + i).save(Buffer.from('x' + i), { resumable: true, validation: false });
  const [files] = await bucket.getFiles({ prefix: 'dir/', autoPaginate: true });
  const names = files.map((f) => f.name).sort().join(',');
  if (names !== 'dir/big,dir/f0,dir/f1,dir/f2,dir/f3,dir/f4') throw new Error('listing: ' + names);
  const [whole] = await bucket.file('dir/big').download({ validation: false });
  if (!whole.equals(data)) throw new Error('whole read differs');
  const [part] = await bucket.file('dir/big').download({ start: 1000, end: 1999, validation: false });
  if (!part.equals(data.subarray(1000, 2000))) throw new Error('ranged read differs');
}
main().then(() => process.exit(0), (e) => { console.error('client check:', e.message); process.exit(1); });
