#!/usr/bin/python3
"""Web page download benchmark: one 1 GiB attachment fetched through the page's Download link
(HTTPS, deciphered from the data router on the fly) against the CLI's receive of the same
package on loopback, with the service's memory sampled during the page's download.

Not a test: the figures depend on the machine. Prints each figure with its goal (the page at
least 0.8 of the CLI's rate, the service's resident memory during the download at most 64 MiB
above its level before).

Usage: web_download.py BUILD_DIR [MiB]   (BUILD_DIR holds server/cargolane-server and
cli/cargolane-cli; a Release build gives the figures that count; MiB default 1024)
"""
import hashlib
import http.client
import os
import re
import shutil
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser_test  # noqa: E402  (the service and CLI helpers of the browser test)

MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    root = tempfile.mkdtemp(prefix="cargolane-webbench-")
    server = None
    try:
        data = os.path.join(root, "server")
        server, ports = browser_test.start_server(data)
        ann = browser_test.Person(root, "ann@example.net", data, ports["control"])
        bob = browser_test.Person(root, "bob@example.org", data, ports["control"])
        carl = browser_test.Person(root, "carl@example.org", data, ports["control"])
        src = os.path.join(root, "big.bin")
        digest = hashlib.sha256()
        with open(src, "wb") as f:
            for _ in range(MIB // 64):
                chunk = os.urandom(64 << 20)
                digest.update(chunk)
                f.write(chunk)
        size = (MIB // 64) * (64 << 20)
        ann.cli(["send", "--to", bob.email + "," + carl.email, "--subject", "big", src], timeout=600)
        t0 = time.monotonic()
        ann.engine_until_idle(timeout=1200)
        print("upload by ann's CLI (pack excluded): %.1f s" % (time.monotonic() - t0))
        os.unlink(src)

        ctx = ssl.create_default_context(cafile=os.path.join(data, "ca.pem"))
        port = ports["webapp"]
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=120)
        body = urllib.parse.urlencode({"email": bob.email, "password": bob.password})
        conn.request("POST", "/app/signin", body, {"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        cookie = re.match(r"(cl_session=[0-9a-f]+)", r.getheader("Set-Cookie") or "")
        if r.status != 303 or cookie is None:
            browser_test.fail("sign-in refused")
        conn.request("GET", "/app/inbox", headers={"Cookie": cookie.group(1)})
        page = conn.getresponse().read().decode()
        job = re.search(r"/app/message\?job=(\d+)", page).group(1)
        conn.close()

        pid = server.pid
        before = rss_kib(pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=120)
        t0 = time.monotonic()
        conn.request("GET", "/app/download?job=%s&entry=1" % job, headers={"Cookie": cookie.group(1)})
        r = conn.getresponse()
        got = hashlib.sha256()
        n = 0
        while True:
            chunk = r.read(1 << 20)
            if not chunk:
                break
            got.update(chunk)
            n += len(chunk)
        web_s = time.monotonic() - t0
        stop.set()
        sampler.join()
        conn.close()
        if n != size or got.digest() != digest.digest():
            browser_test.fail("the page's download differs (%d of %d bytes)" % (n, size))

        t0 = time.monotonic()
        carl.engine_until_idle(timeout=1200)
        cli_s = time.monotonic() - t0

        web_rate = size / web_s / (1 << 20)
        cli_rate = size / cli_s / (1 << 20)
        print("page download: %d MiB in %.2f s = %.0f MiB/s (byte-identical)" % (MIB, web_s, web_rate))
        print("CLI receive (engine start to done: download, verify, unpack): %.2f s = %.0f MiB/s" % (cli_s, cli_rate))
        print("page / CLI rate: %.2f (goal at least 0.8)" % (web_rate / cli_rate))
        print("service resident memory: %.1f MiB before, %.1f MiB peak during the page's download, "
              "growth %.1f MiB (goal at most 64)" % (before / 1024, peak[0] / 1024, (peak[0] - before) / 1024))
    finally:
        if server is not None:
            server.terminate()
            server.wait(30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
