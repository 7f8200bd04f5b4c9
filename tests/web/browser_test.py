#!/usr/bin/python3
"""The web page in a real browser: headless Chromium driven through chromedriver.

Starts a cargolane-server on loopback with the web page on, signs up ann and bob with the CLI,
lets ann send bob a file with the CLI's engine, then, as bob in the browser: a wrong password is
refused, the sign-in works and sets an HttpOnly, Secure, SameSite=Strict cookie, the Inbox shows
the hostile subject as text, the attachment downloads byte for byte, plain HTTP is sent to HTTPS
and an expired session is sent back to the sign-in form.

Usage: browser_test.py BUILD_DIR
"""
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import json

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

BUILD = sys.argv[1]
SERVER = os.path.join(BUILD, "server", "cargolane-server")
CLI = os.path.join(BUILD, "cli", "cargolane-cli")
HOSTILE = "<script>document.title='owned'</script> Plans & <b>costs</b>"


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def check(cond, text):
    if not cond:
        fail(text)
    print("ok: " + text, flush=True)


def wait_until(cond, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = cond()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


class Person:
    def __init__(self, root, email, server_dir, control_port):
        self.dir = os.path.join(root, email.split("@")[0])
        self.email = email
        self.password = "pw-" + email
        os.makedirs(self.dir)
        for step in (["set-root", os.path.join(self.dir, "mail")],
                     ["config", "set", "Service/ControlHost", "127.0.0.1"],
                     ["config", "set", "Service/ControlPort", str(control_port)],
                     ["config", "set", "Service/TrustAnchor", os.path.join(server_dir, "ca.pem")]):
            self.cli(step)
        self.cli(["signup", "--email", email, "--first", "Test", "--last", "Person"])

    def cli(self, args, timeout=60):
        env = dict(os.environ, CARGOLANE_PASSWORD=self.password)
        r = subprocess.run([CLI, "--config-dir", os.path.join(self.dir, "config")] + args, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if r.returncode != 0:
            fail("cli %s: %s" % (args[0], r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def engine_until_idle(self, timeout=120):
        return self.cli(["run", "--launch", "--check-every", "3", "--until-idle", "--quiet"], timeout)


def start_server(data):
    os.makedirs(data)
    log = open(os.path.join(data, "server.out"), "wb")
    proc = subprocess.Popen([SERVER, "--data", data, "--control", "127.0.0.1:0", "--router", "127.0.0.1:0",
                             "--web", "off", "--echo", "off", "--web-app", "127.0.0.1:0", "--scrypt-n", "16",
                             "--quiet", "1"], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def ports():
        if proc.poll() is not None:
            fail("the server ended early")
        try:
            with open(os.path.join(data, "ports")) as f:
                words = [line.split() for line in f]
        except OSError:
            return None
        found = {w[0]: int(w[-1]) for w in words if w}
        return found if "webapp" in found and "control" in found else None

    return proc, wait_until(ports, 30, "the server's ports")


def browser(download_dir, profile):
    opts = Options()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
             "--ignore-certificate-errors", "--user-data-dir=" + profile]
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    for a in flags:
        opts.add_argument(a)
    opts.add_experimental_option("prefs", {"download.default_directory": download_dir,
                                           "download.prompt_for_download": False,
                                           "safebrowsing.enabled": False})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=opts)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    driver.set_page_load_timeout(60)
    return driver


def sign_in(driver, base, email, password):
    driver.get(base + "/app/signin")
    driver.find_element(By.CSS_SELECTOR, "input[type=email]").send_keys(email)
    driver.find_element(By.CSS_SELECTOR, "input[type=password]").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def plain_http_redirect(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /app/inbox HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.decode(errors="replace")


def main():
    root = tempfile.mkdtemp(prefix="cargolane-web-")
    server = None
    driver = None
    try:
        data = os.path.join(root, "server")
        server, ports = start_server(data)
        base = "https://127.0.0.1:%d" % ports["webapp"]
        ann = Person(root, "ann@example.net", data, ports["control"])
        bob = Person(root, "bob@example.org", data, ports["control"])

        # ann sends with the CLI: a file of several router pieces that does not compress.
        rnd = random.Random(24)
        payload = bytes(rnd.getrandbits(8) for _ in range(300_000))
        src = os.path.join(root, "plan ä.bin")
        with open(src, "wb") as f:
            f.write(payload)
        folder = os.path.join(root, "docs")
        os.makedirs(os.path.join(folder, "inner", "empty"))
        tree = {"docs/a.txt": b"alpha\n", "docs/inner/b.bin": bytes(rnd.getrandbits(8) for _ in range(100_000)),
                "docs/inner/zero": b""}
        for rel, content in tree.items():
            with open(os.path.join(root, rel), "wb") as f:
                f.write(content)
        ann.cli(["send", "--to", bob.email, "--subject", HOSTILE, "--message", "See <i>attached</i>", src, folder])
        ann.engine_until_idle()

        reply = plain_http_redirect(ports["webapp"])
        check(reply.startswith("HTTP/1.1 301") and ("Location: %s/app/inbox" % base) in reply,
              "plain HTTP is answered with a redirect to HTTPS")

        downloads = os.path.join(root, "downloads")
        os.makedirs(downloads)
        profile = os.path.join(root, "profile")
        os.makedirs(profile)
        driver = browser(downloads, profile)

        driver.get(base + "/app/inbox")
        check(driver.current_url.endswith("/app/signin"), "a browser without a session is sent to sign-in")
        sign_in(driver, base, bob.email, "not-the-password")
        alert = WebDriverWait(driver, 30).until(EC.presence_of_element_located((By.CSS_SELECTOR, "[role=alert]")))
        check(driver.current_url.endswith("/app/signin") and "wrong" in alert.text, "a wrong password is refused (%s)" % alert.text)
        check(driver.get_cookie("cl_session") is None, "a refused sign-in sets no session cookie")

        sign_in(driver, base, bob.email, bob.password)
        WebDriverWait(driver, 30).until(EC.url_contains("/app/inbox"))
        cookie = driver.get_cookie("cl_session")
        check(cookie is not None and cookie.get("httpOnly") is True and cookie.get("secure") is True and
              cookie.get("sameSite") == "Strict", "the session cookie is HttpOnly, Secure and SameSite=Strict")

        link = driver.find_element(By.LINK_TEXT, HOSTILE)
        check(link.text == HOSTILE, "the Inbox shows the subject ann sent, as text")
        check(driver.title != "owned" and not driver.find_elements(By.CSS_SELECTOR, "main b"),
              "the subject's markup is not run or rendered")
        csp = driver.execute_script("return document.querySelectorAll('script').length")
        check(csp == 0, "the page holds no script")

        link.click()
        WebDriverWait(driver, 30).until(EC.url_contains("/app/message"))
        check("See <i>attached</i>" in driver.find_element(By.CSS_SELECTOR, "pre.text").text,
              "the message page shows the text as text")
        driver.find_element(By.LINK_TEXT, "Download").click()
        saved = os.path.join(downloads, "plan ä.bin")

        def done():
            names = os.listdir(downloads)
            return os.path.exists(saved) and not any(n.endswith(".crdownload") for n in names)

        wait_until(done, 60, "the download (have %s)" % os.listdir(downloads))
        with open(saved, "rb") as f:
            got = f.read()
        check(got == payload, "the attachment downloads byte-identical under its own name (%d bytes)" % len(got))

        # The folder, and everything at once, as zips streamed from the router.
        import zipfile
        links = driver.find_elements(By.LINK_TEXT, "Download")
        check(len(links) == 2, "each attachment offers a Download link")
        links[1].click()
        driver.find_element(By.PARTIAL_LINK_TEXT, "Download all").click()
        zips = wait_until(lambda: sorted(n for n in os.listdir(downloads) if n.endswith(".zip")
                                         and not any(m.endswith(".crdownload") for m in os.listdir(downloads)))
                          if len([n for n in os.listdir(downloads) if n.endswith(".zip")]) == 2 else None,
                          60, "the two zips (have %s)" % os.listdir(downloads))
        with zipfile.ZipFile(os.path.join(downloads, "docs.zip")) as z:
            check(z.testzip() is None and {n: z.read(n) for n in z.namelist() if not n.endswith("/")} == tree and
                  "docs/inner/empty/" in z.namelist(), "the folder downloads as a zip of its files, byte-identical")
        everything = [n for n in zips if n != "docs.zip"][0]
        with zipfile.ZipFile(os.path.join(downloads, everything)) as z:
            files = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
            check(z.testzip() is None and files == dict(tree, **{"plan ä.bin": payload}),
                  "all attachments download as one zip, byte-identical")

        # bob sends ann a file from the page; ann's CLI receives it.
        reply_bytes = bytes(rnd.getrandbits(8) for _ in range(200_000))
        reply_src = os.path.join(root, "answer.bin")
        with open(reply_src, "wb") as f:
            f.write(reply_bytes)
        driver.get(base + "/app/send")
        driver.find_element(By.ID, "to").send_keys(ann.email)
        driver.find_element(By.ID, "subject").send_keys("Answer from the page")
        driver.find_element(By.ID, "text").send_keys("Here it is")
        driver.find_element(By.ID, "files").send_keys(reply_src)
        driver.find_element(By.ID, "folders").send_keys(folder)
        driver.find_element(By.CSS_SELECTOR, "#send button[type=submit]").click()
        try:
            WebDriverWait(driver, 60).until(EC.url_contains("/app/sent"))
        except Exception:
            fail("the send form did not lead to Sent: " + driver.page_source[:2000])
        check(driver.find_elements(By.LINK_TEXT, "Answer from the page"), "the page's message is in bob's Sent list")
        ann.engine_until_idle()
        listing = ann.cli(["list", "Inbox", "--json"])
        msgs = [json.loads(line) for line in listing.splitlines() if line.strip()]
        mine = [m for m in msgs if "Answer from the page" in json.dumps(m)]
        check(len(mine) == 1, "ann's CLI has the message bob sent from the page")
        job_dir = mine[0].get("job") or mine[0].get("jobDir") or mine[0].get("dir") or mine[0].get("id")
        out_dir = os.path.join(root, "ann-out")
        ann.cli(["extract", "Inbox", str(job_dir), "--to", out_dir])
        with open(os.path.join(out_dir, "answer.bin"), "rb") as f:
            check(f.read() == reply_bytes, "ann's CLI receives the page's file byte-identical")
        got_tree = {}
        for rel in tree:
            with open(os.path.join(out_dir, rel), "rb") as f:
                got_tree[rel] = f.read()
        check(got_tree == tree, "ann's CLI receives the folder chosen on the page, byte-identical")
        shown = ann.cli(["show", "Inbox", str(job_dir)])
        check("Here it is" in shown, "ann's CLI shows the page's text")

        # A large file goes up in chunks through upload.js, with progress, and arrives whole.
        big = bytes(rnd.getrandbits(8) for _ in range(100_000)) * 120  # 12 MB, several chunks
        big_src = os.path.join(root, "big.bin")
        with open(big_src, "wb") as f:
            f.write(big)
        driver.get(base + "/app/send")
        driver.find_element(By.ID, "to").send_keys(ann.email)
        driver.find_element(By.ID, "subject").send_keys("Big from the page")
        driver.find_element(By.CSS_SELECTOR, "input[type=file]").send_keys(big_src)
        driver.find_element(By.CSS_SELECTOR, "#send button[type=submit]").click()
        try:
            WebDriverWait(driver, 120).until(EC.url_contains("/app/sent"))
        except Exception:
            fail("the chunked send did not lead to Sent: " + driver.page_source[:2000])
        with open(os.path.join(data, "server.out"), errors="replace") as f:
            went_in_chunks = ("holds %d of %d bytes" % (len(big), len(big))) in f.read()
        check(driver.find_elements(By.LINK_TEXT, "Big from the page") and went_in_chunks,
              "a large file from the page goes up in chunks and is sent")
        ann.engine_until_idle()
        listing = [json.loads(line) for line in ann.cli(["list", "Inbox", "--json"]).splitlines() if line.strip()]
        big_job = [m for m in listing if "Big from the page" in json.dumps(m)][0]
        big_dir = big_job.get("job") or big_job.get("jobDir") or big_job.get("dir") or big_job.get("id")
        ann.cli(["extract", "Inbox", str(big_dir), "--to", os.path.join(root, "ann-big")])
        with open(os.path.join(root, "ann-big", "big.bin"), "rb") as f:
            check(f.read() == big, "ann's CLI receives the chunked upload byte-identical")

        # Resuming: a chunk at the wrong offset is answered with where the upload stands.
        import http.client
        import ssl as ssl_mod
        import urllib.parse
        tls = ssl_mod.create_default_context(cafile=os.path.join(data, "ca.pem"))
        c = http.client.HTTPSConnection("127.0.0.1", ports["webapp"], context=tls, timeout=60)
        cookie = "cl_session=" + driver.get_cookie("cl_session")["value"]
        driver.get(base + "/app/send")
        token = driver.find_element(By.NAME, "csrf").get_attribute("value")
        c.request("POST", "/app/upload/new", urllib.parse.urlencode({"csrf": token, "name": "r.bin", "size": "10"}),
                  {"Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
        made = json.loads(c.getresponse().read())
        def put(offset, body, csrf=token):
            c.request("PUT", "/app/upload/chunk?id=%s&offset=%d" % (made["id"], offset), body,
                      {"Cookie": cookie, "X-CSRF-Token": csrf})
            r = c.getresponse()
            return r.status, r.read()
        first = put(0, b"01234")
        c = http.client.HTTPSConnection("127.0.0.1", ports["webapp"], context=tls, timeout=60)
        again = put(0, b"01234")
        c = http.client.HTTPSConnection("127.0.0.1", ports["webapp"], context=tls, timeout=60)
        forged = put(5, b"56789", csrf="0" * 32)
        c = http.client.HTTPSConnection("127.0.0.1", ports["webapp"], context=tls, timeout=60)
        rest = put(5, b"56789")
        check(first == (200, b'{"have":5}') and again == (409, b'{"have":5}') and forged[0] == 403 and
              rest == (200, b'{"have":10}'), "a chunk resumes where the upload stands; one without the token is refused")

        # Another account's message is not shown to ann.
        ann_driver_url = base + "/app/message?job="
        job = sqlite3.connect(os.path.join(data, "cargolane.db")).execute(
            "SELECT job_id FROM jobs ORDER BY begin_time LIMIT 1").fetchone()[0]
        driver.delete_all_cookies()
        driver.get(base + "/app/signin")
        sign_in(driver, base, "ann@example.net", ann.password)
        WebDriverWait(driver, 30).until(EC.url_contains("/app/inbox"))
        driver.get(base + "/app/download?job=%s&entry=1" % job)
        check("no such attachment" in driver.page_source, "the sender cannot take the receiver's download")
        driver.get(ann_driver_url + job)
        check(HOSTILE in driver.find_element(By.TAG_NAME, "h2").text, "the sender sees its own message")

        # A session past its expiry is sent back to sign-in.
        db = sqlite3.connect(os.path.join(data, "cargolane.db"))
        db.execute("UPDATE web_sessions SET expires = 1")
        db.commit()
        db.close()
        driver.get(base + "/app/inbox")
        check(driver.current_url.endswith("/app/signin"), "an expired session is sent back to sign-in")

        # A disabled account: its session ends and its password is refused.
        sign_in(driver, base, bob.email, bob.password)
        WebDriverWait(driver, 30).until(EC.url_contains("/app/inbox"))
        r = subprocess.run([SERVER, "admin", "--data", data, "disable", bob.email], capture_output=True, timeout=60)
        check(r.returncode == 0, "the operator disables bob")
        driver.get(base + "/app/inbox")
        check(driver.current_url.endswith("/app/signin"), "a disabled account's session ends")
        sign_in(driver, base, bob.email, bob.password)
        alert = WebDriverWait(driver, 30).until(EC.presence_of_element_located((By.CSS_SELECTOR, "[role=alert]")))
        check("disabled" in alert.text and driver.get_cookie("cl_session") is None, "a disabled account is refused")

        # Sign-in is throttled per account: after five wrong passwords the right one waits too.
        for _ in range(5):
            sign_in(driver, base, ann.email, "wrong")
            WebDriverWait(driver, 30).until(EC.presence_of_element_located((By.CSS_SELECTOR, "[role=alert]")))
        sign_in(driver, base, ann.email, ann.password)
        alert = WebDriverWait(driver, 30).until(EC.presence_of_element_located((By.CSS_SELECTOR, "[role=alert]")))
        check("Too many" in alert.text and driver.get_cookie("cl_session") is None,
              "sign-in is throttled after repeated wrong passwords")
        print("PASS", flush=True)
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.terminate()
            try:
                server.wait(20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        if os.environ.get("CARGOLANE_KEEP_TEST_DIR"):
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
