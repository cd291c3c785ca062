// Runs azurite's blob service on 127.0.0.1 at a port it finds free, and
// prints {"port": N} once the service listens. Ends with its standard input.
//   node azurite_server.js <dir>
'use strict';
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

const dir = process.argv[2];
const probe = net.createServer();
probe.listen(0, '127.0.0.1', () => {
  const port = probe.address().port;
  probe.close(() => {
    const main = require.resolve('azurite/dist/src/blob/main.js');
    const child = spawn(process.execPath, [main, '--blobHost', '127.0.0.1', '--blobPort', String(port),
      '--location', dir, '--silent', '--skipApiVersionCheck', '--disableTelemetry'],
      { stdio: ['ignore', 'pipe', 'inherit'], cwd: dir });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d.toString();
      if (out.includes('successfully listens')) {
        process.stdout.write(JSON.stringify({ port }) + '\n');
        out = '';
      }
    });
    const stop = () => { child.kill('SIGKILL'); process.exit(0); };
    process.stdin.on('end', stop);
    process.on('SIGTERM', stop);
    process.stdin.resume();
    setTimeout(stop, 10 * 60 * 1000);
    child.on('exit', () => process.exit(1));
  });
});
