#!/usr/bin/python3
"""Starts `skerrow http` over a fixture root and runs the search-page test in
headless Chromium (browser_test.js). Exits 77 (skipped) when Chromium or
playwright-core is not installed."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SKERROW, FIXTURE, NODE_MODULES = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
PW = os.path.join(NODE_MODULES, "playwright-core")

if not os.path.exists("/usr/bin/chromium") or not os.path.isdir(PW):
    print("skipped: /usr/bin/chromium or playwright-core missing (scripts/install-deps.sh)")
    sys.exit(77)

with tempfile.TemporaryDirectory() as tmp:
    root = os.path.join(tmp, "root")
    layout = "segment 2024-03-01/big.pcap\n"
    layout += "".join("rec CLARGE001 400 big%d\n" % i for i in range(300))
    # The small capture's payloads carry a vertical tab (11), which the text
    # view passes through.
    layout += "rec CSMALL001 3 small\\x0bvt\nclose sorted\n"
    subprocess.run([FIXTURE, root], input=layout.encode(), check=True, timeout=120)
    log = os.path.join(tmp, "server.log")
    with open(log, "w") as err:
        srv = subprocess.Popen([SKERROW, "http", "-root", root, "-http-bind", "127.0.0.1:0",
                                "-debug"], stdout=subprocess.DEVNULL, stderr=err)
        try:
            port = None
            deadline = time.time() + 30
            while time.time() < deadline and port is None:
                with open(log) as f:
                    text = f.read()
                m = re.search(r"HTTP API Listening .*port=(\d+)", text)
                if m and "Index done" in text:
                    port = int(m.group(1))
                time.sleep(0.05)
            if port is None:
                sys.exit("server did not start")
            env = dict(os.environ, SKERROW_PW=PW, SKERROW_URL="http://127.0.0.1:%d" % port,
                       SKERROW_LARGE="CLARGE001", SKERROW_SMALL="CSMALL001")
            rc = subprocess.run(["node", "--test-reporter=tap", "--test",
                                 os.path.join(HERE, "browser_test.js")],
                                env=env, timeout=240).returncode
        finally:
            srv.send_signal(signal.SIGKILL)
            srv.wait(timeout=10)
    sys.exit(rc)
