"""zvlab dashboard in a real browser (headless Chromium through chromium-driver)
and its endpoints over plain HTTP, against a real lab of a few routers, and
the page's load time with 250 routers, and the page's modules each alone
(modules_test.js).

Arguments: the build tree, and the folder the screenshots are written to.
Each run works in a private folder of its own, on free ports, and ends
what it started: two runs at once do not meet.
"""
import functools
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

BUILD = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
BIN = os.path.join(BUILD, "bin")
ZVLAB = os.path.join(BIN, "zvlab")
ASSETS = os.path.join(BUILD, "share", "zarvel", "dashboard")
HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 60  # seconds a condition may take on a loaded machine


def wait_for(what, condition, timeout=WAIT, every=0.05):
    """Polls until condition() gives something true; that, or a failure naming what."""
    until = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > until:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(every)


class Lab:
    """A lab in a private folder, with its service; removed at the end."""

    def __init__(self, work, name):
        self.env = dict(os.environ, ZV_LAB_DIR=os.path.join(work, name))

    def run(self, *args, check=True):
        done = subprocess.run([ZVLAB, *args], env=self.env, capture_output=True, text=True, timeout=300)
        if check and done.returncode != 0:
            raise AssertionError(f"zvlab {' '.join(args)}: status {done.returncode}: {done.stderr}")
        return done

    def tool(self, *args):
        return subprocess.run([os.path.join(BIN, args[0]), *args[1:]], env=self.env, capture_output=True,
                              text=True, timeout=120)

    def state(self, router):
        routers = json.loads(self.run("list", "--json").stdout)["routers"]
        return next(r["state"] for r in routers if r["id"] == router)

    def stop(self):
        self.run("service", "stop", check=False)


class Dashboard:
    """zvlab dashboard on a free port; its URL as it printed it."""

    def __init__(self, lab):
        self.process = subprocess.Popen([ZVLAB, "dashboard"], env=lab.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"(http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{64})$", line.strip())
        if not found:
            self.stop()
            raise AssertionError(f"zvlab dashboard printed {line!r}, {self.process.stderr.read()!r}")
        self.url = found.group(0)
        self.base, self.port, self.token = found.group(1), int(found.group(2)), found.group(3)
        # Logged in as the browser is: the URL's token gives the cookie, and
        # the page the cookie opens holds the token that changes the lab.
        status, headers, _ = self.ask("GET", "/?token=" + self.token)
        self.cookie = headers.get("Set-Cookie", "").split(";")[0]
        _, _, page = self.ask("GET", "/", {"Cookie": self.cookie})
        found = re.search(r'<meta name="zv-token" content="([0-9a-f]{64})">', page)
        if status != 303 or not found:
            self.stop()
            raise AssertionError(f"no login: {status} {headers}")
        self.action_token = found.group(1)

    def ask(self, method, path, headers=None, body=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read().decode()
        connection.close()
        return response.status, dict(response.getheaders()), data

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,900",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     f"--user-data-dir={os.path.join(work, 'profile')}", f"--disk-cache-dir={os.path.join(work, 'cache')}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # the page's console, for its errors
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_CACHE_HOME=os.path.join(work, "cache"))
    service = Service(executable_path="/usr/bin/chromedriver", port=0, env=env,
                      log_path=os.path.join(work, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def shot(driver, name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    driver.save_screenshot(path)
    print(f"screenshot: {path}", flush=True)
    return path


def new_lab(test_class, home=None):
    """A private folder and a lab made in it, for a test class: its class
    cleanups end them even when the set-up fails half-way, last made first.
    With a home (an empty folder of scripts/pictures.sh), the lab is made
    there, at <home>/lab, for the README's pictures."""
    work = home or tempfile.mkdtemp(prefix="zv-dashboard-")
    test_class.addClassCleanup(shutil.rmtree, work, ignore_errors=True)
    lab = Lab(work, "lab")
    test_class.addClassCleanup(lab.stop)
    lab.run("create")
    return work, lab


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.lab = new_lab(cls, os.environ.get("ZV_PICTURES_HOME"))
        lab = cls.lab
        for router in (7, 8, 9):
            lab.run("add", str(router))
        lab.run("interface", "7", "1", "eth0", "10.77.0.1", "lan")
        lab.run("interface", "8", "1", "eth0", "10.77.0.2", "lan")
        lab.run("product", "7", "XR-500")
        lab.run("product", "8", "XR-500")
        lab.run("product", "9", "RX-20")
        lab.run("status", "7", "ppp", "Signal", "-71dBm")
        lab.run("settings", "7", "lan", "LAN_IP=10.77.0.1", "LAN_MASK=255.255.255.0")
        lab.run("link", "add", "7:eth0", "8:eth0", "--delay", "10", "--loss", "1")
        lab.run("link", "add", "7", "9")
        for router in (7, 8, 9):
            lab.run("start", str(router))
        # A real router, at a port where nothing listens: its session fails.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        subprocess.run([ZVLAB, "add", "31", "--real", "--address", "127.0.0.1", "--port", str(port)], env=lab.env,
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        cls.dashboard = Dashboard(lab)
        cls.addClassCleanup(cls.dashboard.stop)
        cls.driver = browser(cls.work)
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.get(cls.dashboard.url)

    def tearDown(self):
        # Nothing the page did failed: no script error, nothing its own
        # policy refused. (The refusals the test asks for are 401 and 403.)
        errors = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"
                  and not re.search(r"status of 40[13]", entry["message"])]
        self.assertEqual(errors, [])

    def open(self, view):
        self.driver.execute_script(f"location.hash = {json.dumps(view)}")

    def attribute(self, css, name):
        # In one step: the page redraws as the lab changes.
        return self.driver.execute_script(
            "const found = document.querySelector(arguments[0]); return found && found.getAttribute(arguments[1])",
            css, name)

    def click(self, css):
        """A real click, found again should the page have redrawn it meanwhile."""
        def clicked():
            try:
                self.driver.find_element(By.CSS_SELECTOR, css).click()
                return True
            except StaleElementReferenceException:
                return False
        wait_for(f"a click on {css}", clicked)

    def type(self, css, keys):
        def typed():
            try:
                self.driver.find_element(By.CSS_SELECTOR, css).send_keys(keys)
                return True
            except StaleElementReferenceException:
                return False
        wait_for(f"typing into {css}", typed)

    def text(self, css):
        return self.driver.execute_script(
            "const found = document.querySelector(arguments[0]); return found ? (found.innerText ?? found.textContent) : ''", css)

    def row_state(self, router):
        return self.attribute(f'#routers tr[data-router="{router}"]', "data-state")

    def test_overview_lists_the_routers(self):
        self.open("#/overview")
        wait_for("four rows", lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#routers tbody tr")) == 4)
        rows = {row.get_attribute("data-router"): row.text for row in
                self.driver.find_elements(By.CSS_SELECTOR, "#routers tbody tr")}
        self.assertEqual(sorted(rows, key=int), ["7", "8", "9", "31"])
        self.assertIn("127.42.0.7", rows["7"])
        self.assertIn("XR-500", rows["7"])
        self.assertIn("RX-20", rows["9"])
        wait_for("routers up", lambda: all(self.row_state(r) == "up" for r in (7, 8, 9)))
        # Filtering and sorting, in the page alone.
        search = self.driver.find_element(By.ID, "filter")
        search.send_keys("RX-20")
        wait_for("the filter", lambda: [r.get_attribute("data-router") for r in
                                         self.driver.find_elements(By.CSS_SELECTOR, "#routers tbody tr")] == ["9"])
        search.clear()
        search.send_keys(" ")  # an input event with nothing to filter by
        header = self.driver.find_element(By.CSS_SELECTOR, '#routers th[data-key="id"]')
        header.click()  # sorted by id already: now the other way
        wait_for("descending ids", lambda: [r.get_attribute("data-router") for r in
                                             self.driver.find_elements(By.CSS_SELECTOR, "#routers tbody tr")]
                 == ["31", "9", "8", "7"])
        header.click()
        shot(self.driver, "dashboard-overview.png")

    def test_a_real_routers_session_and_its_error(self):
        self.open("#/overview")
        self.assertNotEqual(self.lab.tool("zv_remote", "31", "true").returncode, 0)
        wait_for("no session", lambda: self.row_state(31) == "no session")
        row = '#routers tr[data-router="31"]'
        self.assertIn("real", self.text(row))
        # The name and the reason zvlab list --json gives, coloured as a failure.
        listed = next(r for r in json.loads(self.lab.run("list", "--json").stdout)["routers"] if r["id"] == 31)
        self.assertEqual(listed["state"], "no session")
        wait_for("the reason on the page", lambda: self.text(row + " .detail") == listed["reason"])
        self.assertRegex(listed["reason"], r"^router 31 \(127\.0\.0\.1:\d+\): connection refused$")
        self.assertEqual(self.attribute(row + " .badge", "data-tone"), "failed")
        self.assertEqual(self.text(row + " .badge"), "no session")
        self.open("#/topology")
        circle = 'g.router[data-router="31"] circle'
        wait_for("router 31 on the graph", lambda: self.attribute(circle, "class") == "state-no-session failed")
        self.assertEqual(self.text('g.router[data-router="31"] title'),
                         f"router 31, 127.0.0.1: no session: {listed['reason']}")
        # The legend names the graph's states as the overview and zvlab do.
        legend = self.text("#view-topology .legend")
        for name in ("up", "starting", "rebooting", "stopped", "down", "connecting", "connected", "no session",
                     "elsewhere"):
            self.assertIn(name, legend)
        self.assertNotIn("real,", legend)
        shot(self.driver, "dashboard-topology-real.png")

    def test_a_real_routers_page_has_its_own_actions(self):
        self.assertNotEqual(self.lab.tool("zv_remote", "31", "true").returncode, 0)
        self.open("#/router/31")
        wait_for("router 31's page", lambda: self.driver.find_elements(By.ID, "do-disconnect"))
        # Its state as the overview and zvlab list show it: the name, and why.
        page = wait_for("the reason on the page", lambda: re.search(
            r"\nstate\s+no session: router 31 \(127\.0\.0\.1:\d+\): connection refused\n",
            self.text("#view-router")) and self.text("#view-router"))
        for absent in ("simulated on", "management network", "mgmt0", "Web interface", "Status categories",
                       "Settings files"):
            self.assertNotIn(absent, page)
        self.assertIn("over SSH", page)
        for simulated in ("do-start", "do-stop", "do-reboot", "down-time"):
            self.assertEqual(self.driver.find_elements(By.ID, simulated), [])
        self.assertTrue(self.driver.find_elements(By.ID, "do-accept-key"))
        shot(self.driver, "dashboard-router-real.png")
        # Asked for all the same, a simulated router's action is refused as zvlab refuses it.
        d = self.dashboard
        status, _, answer = d.ask("POST", "/api/action", {"Content-Type": "application/json", "Cookie": d.cookie,
                                                          "X-Dashboard-Token": d.action_token},
                                  json.dumps({"command": "start", "router": 31}))
        self.assertEqual((status, json.loads(answer)["status"], json.loads(answer)["said"]),
                         (200, 2, "zvlab: router 31 is a real router: zvlab start acts on simulated routers only\n"))
        self.click("#do-disconnect")
        wait_for("the confirmation", lambda: self.driver.find_element(By.ID, "confirm").is_displayed())
        self.click("#confirm-ok")
        wait_for("the disconnect done", lambda: "zvlab disconnect 31: done" in self.text("#action-result"))
        # And a simulated router's page has its life's actions alone.
        self.open("#/router/8")
        wait_for("router 8's page", lambda: self.driver.find_elements(By.ID, "do-reboot"))
        self.assertEqual(self.driver.find_elements(By.ID, "do-disconnect"), [])
        self.assertEqual(self.driver.find_elements(By.ID, "do-accept-key"), [])
        self.assertIn("the management network", self.text("#view-router"))

    def test_a_reboot_shows_rebooting_then_up_without_a_reload(self):
        self.open("#/overview")
        wait_for("router 8 up", lambda: self.row_state(8) == "up")
        self.driver.execute_script("window.zvSamePage = true")
        self.lab.run("reboot", "8", "--down", "3")
        text = wait_for("rebooting shown", lambda: self.row_state(8) == "rebooting" and
                        self.text('#routers tr[data-router="8"]'))
        self.assertRegex(text, r"rebooting \d s left")
        wait_for("up again", lambda: self.row_state(8) == "up")
        self.assertTrue(self.driver.execute_script("return window.zvSamePage === true"), "the page was reloaded")

    def test_a_link_taken_down_shows_down_on_the_graph(self):
        self.open("#/topology")
        link = 'g[data-link="7:eth0-8:eth0"]'
        wait_for("the graph", lambda: self.attribute(link, "data-up") == "true")
        self.assertEqual(self.attribute(link, "data-state"), "impaired")  # 10 ms, 1 % loss
        self.assertIn("10 ms", self.text(link))
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#graph g.router")), 4)
        self.lab.run("link", "down", "7:eth0", "8:eth0")
        began = time.monotonic()
        wait_for("the link down", lambda: self.attribute(link, "data-up") == "false")
        print(f"a link taken down showed on the graph after {time.monotonic() - began:.2f} s", flush=True)
        self.assertEqual(self.attribute(link, "data-state"), "down")
        shot(self.driver, "dashboard-topology.png")
        self.lab.run("link", "up", "7:eth0", "8:eth0")
        wait_for("the link up", lambda: self.attribute(link, "data-up") == "true")
        # A reboot colours the router on the graph, and then it is up again.
        router = 'g.router[data-router="9"]'
        wait_for("router 9 up on the graph", lambda: self.attribute(router, "data-state") == "up")
        self.lab.run("reboot", "9", "--down", "2")
        wait_for("router 9 rebooting on the graph", lambda: self.attribute(router, "data-state") == "rebooting")
        self.assertEqual(self.attribute(router + " circle", "class"), "state-rebooting")
        wait_for("router 9 up again on the graph", lambda: self.attribute(router, "data-state") == "up")

    def confirm(self, button):
        self.click(button)
        wait_for("the confirmation", lambda: self.driver.find_element(By.ID, "confirm").is_displayed())
        return self.text("#confirm-text")

    def test_a_button_reboots_a_router_after_confirmation(self):
        self.open("#/router/9")
        wait_for("router 9's page", lambda: self.driver.find_elements(By.ID, "do-reboot"))
        # Cancelled: nothing done.
        self.assertIn("Stop router 9", self.confirm("#do-stop"))
        self.click("#confirm-cancel")
        time.sleep(0.5)
        self.assertEqual(self.lab.state(9), "up")
        self.type("#down-time", "5")
        self.assertIn("down for 5 s", self.confirm("#do-reboot"))
        self.click("#confirm-ok")
        wait_for("the reboot done", lambda: "done" in self.text("#action-result"))
        self.assertEqual(self.lab.state(9), "rebooting")
        wait_for("rebooting on the page", lambda: self.attribute(".router-head .badge", "data-state") == "rebooting")
        wait_for("up again", lambda: self.attribute(".router-head .badge", "data-state") == "up")
        wait_for("the request in the router's log",
                 lambda: "zvlab reboot" in self.text("#router-requests"))

    def test_a_routers_page(self):
        self.lab.tool("zv_remote", "7", "echo from the test")
        self.open("#/router/7")
        page = wait_for("router 7's page", lambda: "echo from the test" in self.text("#view-router") and self.text("#view-router"))
        for shown in ("10.77.0.1", "mgmt0", "to 8:eth0", "Signal: -71dBm", "/etc/settings.lan", "LAN_IP=10.77.0.1",
                      "not running", "set (not shown)", "remote_process"):
            self.assertIn(shown, page)
        shot(self.driver, "dashboard-router.png")
        # What the router's status program says, as it changes, from the
        # server's events: the page asks for the router's page no more.
        self.lab.run("status", "7", "ppp", "Signal", "-65dBm")
        wait_for("the new signal", lambda: "Signal: -65dBm" in self.text("#view-router"))
        self.lab.run("status", "7", "ppp", "Signal", "-71dBm")
        wait_for("the signal again", lambda: "Signal: -71dBm" in self.text("#view-router"))
        asked = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map((r) => r.name).filter((n) => n.includes('/api/router/'))")
        self.assertEqual(asked, [])
        # The link's button takes it down, after its confirmation.
        # Its web interface, as it starts and stops.
        self.lab.run("web", "start", "7")
        wait_for("the web interface running", lambda: self.text("#web-state") == "running")
        self.lab.run("web", "stop", "7")
        wait_for("the web interface stopped", lambda: self.text("#web-state") == "not running")
        self.click('button[data-link-action="down"]')
        wait_for("the confirmation", lambda: self.driver.find_element(By.ID, "confirm").is_displayed())
        self.click("#confirm-ok")
        wait_for("the link down", lambda: not json.loads(self.lab.run("link", "list", "--json").stdout)[0]["up"]
                 or None)
        self.lab.run("link", "up", "7:eth0", "8:eth0")

    def test_the_request_log(self):
        self.lab.tool("zv_remote", "8", "echo logged")
        self.lab.tool("zv_remotechange", "-s", "n3w-secret", "8")
        self.open("#/requests")
        wait_for("the requests", lambda: "echo logged" in self.text("#log"))
        self.driver.find_element(By.ID, "log-router").send_keys("7")
        wait_for("only router 7's", lambda: "echo logged" not in self.text("#log"))
        self.driver.find_element(By.ID, "log-router").clear()
        self.driver.find_element(By.ID, "log-request").send_keys("remote_change_pass")
        text = wait_for("the change of password", lambda: "***" in self.text("#log")
                        and self.text("#log"))
        self.assertNotIn("n3w-secret", text)
        self.assertNotIn("n3w-secret", self.driver.page_source)

    def test_the_browser_without_the_token_is_refused(self):
        self.driver.delete_all_cookies()
        try:
            self.driver.get(self.dashboard.base + "/")
            self.assertIn("Open the dashboard at the URL", self.driver.find_element(By.TAG_NAME, "body").text)
            self.driver.get(self.dashboard.base + "/?token=" + "0" * 64)
            self.assertIn("not the dashboard's token", self.driver.find_element(By.TAG_NAME, "body").text)
        finally:
            self.driver.get(self.dashboard.url)
        wait_for("the page again", lambda: self.driver.find_elements(By.CSS_SELECTOR, "#routers tbody tr"))


class EndpointsTest(unittest.TestCase):
    """The server's answers as any HTTP client gets them."""

    @classmethod
    def setUpClass(cls):
        cls.work, cls.lab = new_lab(cls)
        cls.lab.run("add", "7")
        cls.lab.run("start", "7")
        cls.dashboard = Dashboard(cls.lab)
        cls.addClassCleanup(cls.dashboard.stop)

    def test_every_path_needs_the_token(self):
        d = self.dashboard
        for path in ("/", "/api/lab", "/api/router/7", "/api/requests", "/events", "/events/router/7",
                     "/assets/dashboard.js", "/nowhere"):
            with self.subTest(path=path):
                self.assertEqual(d.ask("GET", path)[0], 401)
                self.assertEqual(d.ask("GET", path, {"Cookie": f"zvlab_dashboard_{d.port}=" + "f" * 64})[0], 403)
                self.assertEqual(d.ask("GET", path, {"Cookie": f"zvlab_dashboard_{d.port + 1}={d.token}"})[0], 401)
        wrong = d.token[:-1] + ("1" if d.token[-1] == "0" else "0")
        self.assertEqual(d.ask("GET", "/?token=" + wrong)[0], 403)

    def test_the_pages_files_and_their_types(self):
        # A module runs only when served as JavaScript; index.html is the page's own, at /.
        d = self.dashboard
        for name in sorted(os.listdir(ASSETS)):
            with self.subTest(name):
                status, headers, body = d.ask("GET", "/assets/" + name, {"Cookie": d.cookie})
                if name == "index.html":
                    self.assertEqual(status, 404)
                    continue
                self.assertEqual(status, 200)
                want = "text/css" if name.endswith(".css") else "text/javascript"
                self.assertEqual(headers["Content-Type"], want + "; charset=utf-8")
                with open(os.path.join(ASSETS, name)) as source:
                    self.assertEqual(body, source.read())
        _, _, page = d.ask("GET", "/", {"Cookie": d.cookie})
        self.assertIn('<script type="module" src="/assets/dashboard.js"></script>', page)

    def test_the_token_sets_a_cookie_and_leaves_the_address(self):
        d = self.dashboard
        status, headers, _ = d.ask("GET", "/?token=" + d.token)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertTrue(cookie.startswith(d.cookie + ";"), cookie)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)
        status, headers, page = d.ask("GET", "/", {"Cookie": d.cookie})
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        self.assertIn(f'content="{d.action_token}"', page)
        # Three values, each for one thing: the URL's to log in, the
        # cookie's to read, the page's to change the lab.
        session = d.cookie.split("=", 1)[1]
        self.assertEqual(len({d.token, session, d.action_token}), 3, (d.token, session, d.action_token))
        self.assertEqual(d.ask("GET", "/api/lab", {"Cookie": f"zvlab_dashboard_{d.port}={d.token}"})[0], 403)

    def test_the_cookie_alone_cannot_act(self):
        # What a page of another port of this host gets: the cookie, which
        # the browser sends to every port of 127.0.0.1.
        d = self.dashboard
        session = d.cookie.split("=", 1)[1]
        cases = [
            ("the cookie", {"Cookie": d.cookie}, 403),
            ("the cookie's value as the token", {"Cookie": d.cookie, "X-Dashboard-Token": session}, 403),
            ("the cookie's value alone as the token", {"X-Dashboard-Token": session}, 403),
            ("the URL's token as the token", {"Cookie": d.cookie, "X-Dashboard-Token": d.token}, 403),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.action(headers, {"command": "stop", "router": 7})[0], status)
        self.assertEqual(self.lab.state(7), "up")

    def test_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("only root can connect as another user")
        d = self.dashboard
        # The same requests from a process of nobody's, with all it takes.
        client = ("import http.client, json, sys\n"
                  "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
                  "c.request(sys.argv[2], sys.argv[3], body=sys.argv[4] or None, headers=json.loads(sys.argv[5]))\n"
                  "r = c.getresponse()\n"
                  "print(r.status, r.read().decode(), end='')\n")
        action = json.dumps({"command": "stop", "router": 7})
        everything = {"Cookie": d.cookie, "X-Dashboard-Token": d.action_token, "Content-Type": "application/json"}
        for method, path, body in (("GET", "/api/lab", ""), ("GET", "/", ""), ("POST", "/api/action", action)):
            with self.subTest(path=path):
                done = subprocess.run([sys.executable, "-c", client, str(d.port), method, path, body,
                                       json.dumps(everything)], user=65534, group=65534, extra_groups=[],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stdout, "403 Refused: this dashboard serves the lab's owner alone.\n",
                                 done.stderr)
        self.assertEqual(self.lab.state(7), "up")
        self.assertEqual(d.ask("GET", "/api/lab", {"Cookie": d.cookie})[0], 200)

    def test_idle_connections_starve_no_one(self):
        d = self.dashboard
        idle = []
        try:
            for n in range(600):
                one = socket.create_connection(("127.0.0.1", d.port), timeout=30)
                if n % 2:
                    one.sendall(b"GET /api/lab HTTP/1.1\r\n")
                idle.append(one)
            # Answered at once, not after the idle ones' time for their headers.
            status, _, _ = d.ask("GET", "/api/lab", {"Cookie": d.cookie}, timeout=8)
            self.assertEqual(status, 200)

            def closed(one):
                one.setblocking(False)
                try:
                    return one.recv(1) == b""
                except BlockingIOError:
                    return False
                except OSError:
                    return True
            # All but the few one client may hold are closed by the server.
            wait_for("idle connections closed", lambda: sum(closed(one) for one in idle) >= 500)
        finally:
            for one in idle:
                one.close()

    def test_event_streams_are_capped(self):
        d = self.dashboard
        streams, statuses = [], []
        try:
            for _ in range(40):
                connection = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
                connection.request("GET", "/events", headers={"Cookie": d.cookie})
                response = connection.getresponse()
                statuses.append(response.status)
                if response.status != 200:
                    self.assertEqual(response.read().decode(), "Too many event streams at once.\n")
                streams.append(connection)
            self.assertEqual(statuses.count(200), 16, statuses)
            self.assertEqual(statuses.count(503), 24, statuses)
            self.assertEqual(d.ask("GET", "/api/lab", {"Cookie": d.cookie})[0], 200)
        finally:
            for connection in streams:
                connection.close()

        def stream_again():
            connection = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
            connection.request("GET", "/events", headers={"Cookie": d.cookie})
            status = connection.getresponse().status
            connection.close()
            return status == 200
        # The closed streams are let go of (at their next write at the latest).
        wait_for("a stream once the others closed", stream_again, every=1)

    def action(self, headers, body=None):
        body = json.dumps(body or {"command": "start", "router": 7})
        return self.dashboard.ask("POST", "/api/action", {"Content-Type": "application/json", **headers}, body)

    def test_changes_need_the_token_header_and_the_same_origin(self):
        d = self.dashboard
        same = {"Cookie": d.cookie, "X-Dashboard-Token": d.action_token, "Origin": d.base}
        cases = [
            ("no token at all", {}, 401),
            ("the cookie alone", {"Cookie": d.cookie}, 403),
            ("a wrong header", {**same, "X-Dashboard-Token": "0" * 64}, 403),
            ("another origin", {**same, "Origin": "http://evil.example"}, 403),
            ("another site, as the browser says", {**same, "Sec-Fetch-Site": "cross-site"}, 403),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.action(headers)[0], status)
        status, _, answer = self.action({**same, "Sec-Fetch-Site": "same-origin"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer)["status"], 0)
        self.assertEqual(json.loads(answer)["command"], "zvlab start 7")
        status, _, answer = self.action(same, {"command": "stop", "router": 42})
        self.assertEqual(json.loads(answer)["status"], 2)
        self.assertIn("no router 42 in the lab", json.loads(answer)["said"])
        # A real router's actions, which a simulated router refuses as zvlab does.
        for command, said in (("disconnect", "router 7 is simulated: it has no SSH session"),
                              ("accept-key", "router 7 is not a real router")):
            with self.subTest(command=command):
                status, _, answer = self.action(same, {"command": command, "router": 7})
                self.assertEqual((status, json.loads(answer)["command"], json.loads(answer)["status"]),
                                 (200, f"zvlab {command} 7", 2))
                self.assertIn(said, json.loads(answer)["said"])
        for body in ({"command": "rm"}, {"command": "reboot", "router": "7; true"}, {"command": "reboot", "router": 7,
                     "down": 9999}, {"command": "link-down", "a": "7:$(x)", "b": "8"}, "not json"):
            with self.subTest(body=body):
                self.assertEqual(self.action(same, body)[0], 400)

    def events(self, path):
        """The stream at path: its next event, (name, data), at each call."""
        connection = http.client.HTTPConnection("127.0.0.1", self.dashboard.port, timeout=30)
        self.addCleanup(connection.close)
        connection.request("GET", path, headers={"Cookie": self.dashboard.cookie})
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertTrue(response.getheader("Content-Type").startswith("text/event-stream"))

        def next_event():
            name, data = None, ""
            while True:
                line = response.readline().decode()
                if line.startswith("event: "):
                    name = line[7:].strip()
                elif line.startswith("data: "):
                    data += line[6:]
                elif line in ("\n", "\r\n", "") and name:
                    return name, json.loads(data)
        return next_event

    def test_the_events_stream(self):
        next_event = self.events("/events")
        name, lab = next_event()
        self.assertEqual(name, "lab")
        self.assertEqual([r["id"] for r in lab["routers"]], [7])
        self.lab.tool("zv_remote", "7", "echo streamed")
        seen = wait_for("the request's event", lambda: (lambda e: e if e[0] == "request" and e[1]["request"]
                                                         == "remote_process" else None)(next_event()))
        self.assertEqual(seen[1]["router"], 7)
        self.assertEqual(seen[1]["detail"], 'command "echo streamed"')
        self.assertEqual(seen[1]["result"], "0")
        self.lab.run("reboot", "7", "--down", "2")
        rebooting = wait_for("rebooting in a lab event", lambda: (lambda e: e if e[0] == "lab" and e[1]["routers"][0]
                                                                  ["state"] == "rebooting" else None)(next_event()))
        # Each overview told is a new version of the lab.
        self.assertGreater(rebooting[1]["version"], lab["version"])

    def test_the_routers_events_stream(self):
        next_event = self.events("/events/router/7")
        name, first = next_event()
        self.assertEqual(name, "router")
        self.assertEqual(first["page"]["id"], 7)
        # What the router's status program says is read again, unasked.
        self.lab.run("status", "7", "ppp", "Signal", "-50dBm")
        changed = wait_for("the new status", lambda: (lambda e: e if e[0] == "router" and "Signal: -50dBm" in json.dumps(
            e[1]["page"]["status"]) else None)(next_event()))
        self.assertGreater(changed[1]["version"], first["version"])
        # A second page of the same router hears the same version first.
        self.assertEqual(self.events("/events/router/7")()[1]["version"], changed[1]["version"])
        name, missing = self.events("/events/router/99")()
        self.assertEqual((name, missing["page"]), ("router", None))
        self.assertGreater(missing["version"], changed[1]["version"])

    def test_the_command_line(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        nowhere = Lab(self.work, "none")
        cases = [
            (self.lab, ["--listen"], 1, "zvlab: dashboard [--listen <address>:<port>]\nTry 'zvlab --help'.\n"),
            (self.lab, ["--listen", "127.0.0.1"], 1, "zvlab: dashboard [--listen <address>:<port>]\nTry 'zvlab --help'.\n"),
            (self.lab, ["--listen", "127.0.0.1:65536"], 1, "zvlab: dashboard [--listen <address>:<port>]\nTry 'zvlab --help'.\n"),
            (self.lab, ["--listen", f"127.0.0.1:{port}"], 2, f"zvlab: cannot listen on 127.0.0.1:{port}\n"),
            (self.lab, ["--listen", "0.0.0.0:0"], 2, "zvlab: the dashboard listens on loopback alone (127.0.0.0/8, [::1]): "
             "reach it from elsewhere through ssh -L\n"),
            (self.lab, ["--listen", "localhost:0"], 2, "zvlab: the dashboard listens on loopback alone (127.0.0.0/8, [::1]): "
             "reach it from elsewhere through ssh -L\n"),
            (nowhere, [], 2, f"zvlab: no lab at {nowhere.env['ZV_LAB_DIR']} (create it with: zvlab create)\n"),
        ]
        try:
            for lab, args, status, said in cases:
                with self.subTest(args=args):
                    done = lab.run("dashboard", *args, check=False)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", said))
        finally:
            taken.close()

    def test_no_password_is_sent(self):
        d = self.dashboard
        password = self.lab.tool("zv_remoteinfo", "-s", "7").stdout
        self.assertGreater(len(password), 5)
        for path in ("/", "/api/lab", "/api/router/7", "/api/requests"):
            with self.subTest(path=path):
                status, _, body = d.ask("GET", path, {"Cookie": d.cookie})
                self.assertEqual(status, 200)
                self.assertNotIn(password, body)


class LargeLabTest(unittest.TestCase):
    def graph_of(self, routers):
        """A lab of that many routers in chains of nine, its dashboard and a browser on its graph:
        (lab, driver), each ended at the test's end."""
        work = tempfile.mkdtemp(prefix="zv-dashboard-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        lab = Lab(work, "lab")
        self.addCleanup(lab.stop)
        lab.run("create")
        made = [{"id": n, "address": f"127.43.{n // 256}.{n % 256}"} for n in range(1, routers + 1)]
        links = [{"a": n, "a_interface": "eth1", "b": n + 1, "b_interface": "eth2", "up": n % 7 != 0,
                  "delay_ms": 5 if n % 5 == 0 else 0, "jitter_ms": 0, "loss_percent": 0, "rate_kbit": 0}
                 for n in range(1, routers) if n % 10 != 0]
        path = os.path.join(work, "topology.json")
        with open(path, "w") as out:
            json.dump({"routers": made, "interfaces": [], "links": links}, out)
        lab.run("topology", "apply", path)
        dashboard = Dashboard(lab)
        self.addCleanup(dashboard.stop)
        driver = browser(work)
        self.addCleanup(driver.quit)
        return lab, driver, dashboard

    def test_the_graph_of_12_and_60_routers(self):
        for routers in (12, 60):
            with self.subTest(routers=routers):
                lab, driver, dashboard = self.graph_of(routers)
                driver.get(dashboard.url)
                driver.execute_script("location.hash = '#/topology'")
                wait_for(f"{routers} routers drawn",
                         lambda: len(driver.find_elements(By.CSS_SELECTOR, "#graph g.router")) == routers)
                shot(driver, f"dashboard-topology-{routers}.png")
                # Each router's label where it has room, cut by nothing: inside the graph, clear of the others.
                boxes = driver.execute_script(
                    "return [...document.querySelectorAll('#graph text.beside')].map((t) => { const b = t.getBBox();"
                    " return [b.x, b.y, b.width, b.height]; })")
                self.assertGreaterEqual(len(boxes), routers // 2)
                for i, (x, y, w, h) in enumerate(boxes):
                    self.assertTrue(x >= 0 and y >= 0 and x + w <= 1000 and y + h <= 560, boxes[i])
                    for (u, v, ww, hh) in boxes[i + 1:]:
                        self.assertTrue(x >= u + ww or u >= x + w or y >= v + hh or v >= y + h, (boxes[i], (u, v)))
                if routers == 12:
                    self.drag_pan_and_click(lab, driver)

    def drag_pan_and_click(self, lab, driver):
        """A router dragged stays where it was put as the lab changes; the
        background dragged pans every router; a click opens a router's page."""
        def centre(router):
            circle = driver.find_element(By.CSS_SELECTOR, f'#graph g.router[data-router="{router}"] circle')
            return float(circle.get_attribute("cx")), float(circle.get_attribute("cy"))
        one, two = centre(1), centre(2)
        ActionChains(driver).drag_and_drop_by_offset(
            driver.find_element(By.CSS_SELECTOR, '#graph g.router[data-router="1"] circle'), 60, 40).perform()
        moved = centre(1)
        self.assertGreater(moved[0] - one[0], 20)
        self.assertGreater(moved[1] - one[1], 10)
        self.assertEqual(centre(2), two)
        lab.run("link", "down", "1:eth1", "2:eth2")
        wait_for("the link down", lambda: driver.execute_script(
            "const g = document.querySelector('#graph g[data-link=\"1:eth1-2:eth2\"]'); return g && g.dataset.up === 'false'"))
        self.assertEqual(centre(1), moved)
        graph = driver.find_element(By.ID, "graph")
        ActionChains(driver).move_to_element_with_offset(graph, 0, graph.size["height"] // 2 - 5).click_and_hold() \
            .move_by_offset(-50, -30).release().perform()
        panned = centre(2)
        self.assertLess(panned[0], two[0] - 20)
        self.assertAlmostEqual(centre(1)[0] - panned[0], moved[0] - two[0], places=3)
        ActionChains(driver).click(driver.find_element(By.CSS_SELECTOR, '#graph g.router[data-router="2"] circle')).perform()
        wait_for("router 2's page", lambda: driver.execute_script("return location.hash") == "#/router/2")

    def test_a_page_load_with_250_routers(self):
        _, driver, dashboard = self.graph_of(250)
        loads = []
        for _ in range(3):
            driver.get(dashboard.url)
            ready = wait_for("the overview", lambda: driver.execute_script(
                "return document.querySelectorAll('#routers tbody tr').length === 250 && document.body.dataset.ready"))
            loads.append(int(ready))
        with open("/proc/loadavg") as load:
            average = load.read().split()[0]
        print(f"page load with 250 routers (navigation to the table whole): {min(loads)} ms best, "
              f"{loads} ms each of 3 loads, load average {average}", flush=True)
        self.assertLess(min(loads), 10000)
        driver.execute_script("location.hash = '#/topology'")
        wait_for("250 routers drawn", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#graph g.router")) == 250)
        shot(driver, "dashboard-topology-250.png")
        # Too small for captions; found by a search, they are labelled and the rest dimmed.
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#graph text.id"), [])
        driver.find_element(By.ID, "graph-search").send_keys("127.43.0.17")
        found = wait_for("the routers found", lambda: driver.execute_script(
            "return [...document.querySelectorAll('#graph g.router.found')].map((g) => Number(g.dataset.router))"))
        self.assertEqual(sorted(found), [17, *range(170, 180)])
        self.assertGreater(len(driver.find_elements(By.CSS_SELECTOR, "#graph g.found text.beside")), 0)
        shot(driver, "dashboard-topology-250-found.png")
        driver.find_element(By.ID, "graph-search").clear()
        driver.execute_script("document.getElementById('graph-search').dispatchEvent(new Event('input'))")
        # Zoomed in by the wheel, the routers grow and their captions show; Fit goes back.
        radius = lambda: float(driver.find_element(By.CSS_SELECTOR, '#graph g.router[data-router="1"] circle')
                               .get_attribute("r"))
        before = radius()
        for _ in range(4):
            driver.execute_script(
                "const g = document.getElementById('graph'), b = g.getBoundingClientRect();"
                "g.dispatchEvent(new WheelEvent('wheel', {deltaY: -300, clientX: b.x + b.width / 2,"
                " clientY: b.y + b.height / 2, bubbles: true, cancelable: true}))")
        wait_for("the graph zoomed", lambda: radius() > 3 * before)
        self.assertGreater(len(driver.find_elements(By.CSS_SELECTOR, "#graph text.id")), 0)
        shot(driver, "dashboard-topology-250-zoomed.png")
        driver.find_element(By.ID, "graph-fit").click()
        wait_for("the graph fitted again", lambda: radius() == before)

class ModulesTest(unittest.TestCase):
    """The page's modules each alone (modules_test.js), in the same browser:
    served beside them from a private folder on a free loopback port."""

    def test_the_modules(self):
        work = tempfile.mkdtemp(prefix="zv-dashboard-modules-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        served = os.path.join(work, "served")
        shutil.copytree(ASSETS, served)
        for name in ("modules_test.html", "modules_test.js"):
            shutil.copy(os.path.join(HERE, name), served)
        handler = functools.partial(Quiet, directory=served)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.addCleanup(server.server_close)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(server.shutdown)
        driver = browser(work)
        self.addCleanup(driver.quit)
        driver.get(f"http://127.0.0.1:{server.server_address[1]}/modules_test.html")
        results = json.loads(wait_for("the modules' results", lambda: driver.execute_script(
            "return document.body && document.body.dataset.results")))
        errors = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.assertGreater(len(results), 0)
        for result in results:
            with self.subTest(result["name"]):
                self.assertIsNone(result["failed"])


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])  # then the tests to run, all when none
