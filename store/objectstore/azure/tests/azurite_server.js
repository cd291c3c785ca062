// Runs azurite's blob service on 127.0.0.1 at a port it finds free, and
// prints {"port": N} once the service listens. Ends with its standard input.
//   node azurite_server.js <dir>
//
// Azurite takes its port as a number, so a free one is found first and then
// handed to it; another process can take that port in between (a client's
// outgoing connection, a server of another test), and azurite then ends
// before it listens. It is started again on a port found anew, a few times.
'use strict';
const net = require('net');
const { spawn } = require('child_process');

const dir = process.argv[2];
const kTries = 8;
let child = null;

const stop = () => { if (child) child.kill('SIGKILL'); process.exit(0); };
process.stdin.on('end', stop);
process.on('SIGTERM', stop);
process.stdin.resume();
setTimeout(stop, 10 * 60 * 1000);

function start(tries) {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1', () => {
    const port = probe.address().port;
    probe.close(() => {
      const main = require.resolve('azurite/dist/src/blob/main.js');
      child = spawn(process.execPath, [main, '--blobHost', '127.0.0.1', '--blobPort', String(port),
        '--location', dir, '--silent', '--skipApiVersionCheck', '--disableTelemetry'],
        { stdio: ['ignore', 'pipe', 'inherit'], cwd: dir });
      let out = '';
      let listening = false;
      child.stdout.on('data', (d) => {
        out += d.toString();
        if (out.includes('successfully listens')) {
          listening = true;
          process.stdout.write(JSON.stringify({ port }) + '\n');
          out = '';
        }
      });
      child.on('exit', () => {
        child = null;
        if (listening || tries <= 1) process.exit(1);
        start(tries - 1);
      });
    });
  });
}

start(kTries);
