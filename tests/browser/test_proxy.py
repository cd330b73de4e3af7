"""The engine and the splash picture downloaded over https:// in real
browsers, straight and through squid: the copy of the plug-in that fetches
the engine from https://127.0.0.1:KIV_TLS_PORT, with nginx and squid started
by kiv_tls_serve (the download client's own test fixtures) and their test CA
trusted through SSL_CERT_FILE in the browser's environment.

What the browsers tell a plug-in that asks which proxies a URL goes through
(NPN_GetValueForURL): QtWebKit answers from its page's network manager's own
proxy factory, and names the proxy when there is one; without one it says
DIRECT for every URL, whatever it uses itself. An application proxy is not
told, and qutebrowser, whose content.proxy is application-wide, always says
DIRECT. The plug-in takes a bare DIRECT only from a browser naming a GTK
toolkit, which these do not, so in them the proxy variables decide."""

import os
import shutil
import subprocess
import unittest

from browser_support import BrowserTestCase, setting, wait_for
from test_qutebrowser import QutebrowserCase

GAME = "document.getElementById('game')"
SPLASH = (0x20, 0xB0, 0x60)


def sbin_path():
    return os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"


class TlsServers:
    """kiv_tls_serve as a child: nginx serving a folder over TLS on the fixed
    port, squid, and the CA that signed nginx's certificate."""

    def __init__(self, root, port):
        self.proc = subprocess.Popen([setting("KIV_TLS_SERVE"), root, str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ, PATH=sbin_path()))
        self.values = {}
        for line in self.proc.stdout:
            key, _, value = line.strip().partition(" ")
            if key in ("ready", "error"):
                self.error = value if key == "error" else None
                break
            self.values[key] = value
        else:
            self.error = "kiv_tls_serve ended before it was ready"

    def squid_log(self):
        with open(self.values["squidlog"], errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class ProxyCase:
    """Mixed in before a browser's case: no installed engine, the engine and
    a splash picture on nginx, squid beside it."""

    plugin_setting = "KIV_TLS_PLUGIN"

    def setUp(self):
        if not setting("KIV_TLS_SERVE"):
            self.skipTest("no TLS servers in this build")
        for program in ("nginx", "squid", "openssl"):
            if shutil.which(program, path=sbin_path()) is None:
                self.skipTest("%s is not installed" % program)
        super().setUp()
        if os.path.exists(self.engine):
            os.remove(self.engine)  # it is what the browser downloads
        self.port = int(setting("KIV_TLS_PORT"))
        root = os.path.join(self.tmp, "tls-site")
        folder = os.path.join(root, "quenbo", "linux_amd64")
        os.makedirs(folder)
        shutil.copy(setting("KIV_ENGINE"), os.path.join(folder, "kivarena.gl64"))
        from PyQt5.QtGui import QColor, QImage
        picture = QImage(64, 48, QImage.Format_RGB32)
        picture.fill(QColor(*SPLASH))
        self.assertTrue(picture.save(os.path.join(root, "splash.png"), "PNG"))
        os.chmod(self.tmp, 0o755)  # nginx's worker reads the folder as its own user
        self.servers = TlsServers(root, self.port)
        self.addCleanup(self.servers.stop)
        self.assertIsNone(self.servers.error)
        self.extra = {}

    def browser_environment(self):
        env = super().browser_environment()
        env["SSL_CERT_FILE"] = self.servers.values["ca"]
        env.update(self.extra)
        return env

    def squid(self):
        return "127.0.0.1:%s" % self.servers.values["squid"]

    def page(self):
        splash = "https://127.0.0.1:%d/splash.png" % self.port
        return self.write_page("game.html", "<embed id=game type='application/x-kivplugin' width=320 height=240 "
                                            "server=10.0.0.1:27500 splash='%s'>" % splash)

    def tunnels(self):
        """squid's tunnels to nginx so far."""
        return self.servers.squid_log().count("CONNECT 127.0.0.1:%d" % self.port)

    def settled_tunnels(self):
        """The tunnels once squid has logged a request made after them: it
        logs each when it ends, and may write its log late."""
        import urllib.error
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://" + self.squid()}))
        try:
            opener.open(self.server.url("after-the-downloads"), timeout=30).close()
        except urllib.error.HTTPError:
            pass  # the page server has no such file: the request is what counts
        self.assertTrue(wait_for(lambda: "after-the-downloads" in self.servers.squid_log(), 20),
                        self.servers.squid_log())
        return self.tunnels()

    def assert_engine_downloaded(self, log):
        with open(setting("KIV_ENGINE"), "rb") as served, open(self.engine, "rb") as installed:
            self.assertEqual(installed.read(), served.read(), "the installed engine is the one served")
        self.assertIn("downloading https://127.0.0.1:%d/" % self.port, log())


class QtWebKitProxyTest(ProxyCase, BrowserTestCase):
    """QtWebKit (kivbrowser.py): the engine started by script."""

    def splash_shown(self):
        rect = self.browser.call("rect", "game")["value"]
        return wait_for(lambda: self.shot("splash").count_near(SPLASH, rect) > 1000, 20, step=0.3)

    def run_game(self):
        self.open(self.page())
        self.assertTrue(self.splash_shown(), "no splash picture: " + self.browser_log())
        self.browser.eval(GAME + ".running = true")
        self.assertTrue(self.wait_engines(1, 60), self.browser_log())
        self.assert_engine_downloaded(self.browser_log)

    def test_straight_over_https(self):
        self.run_game()
        self.assertIn("The browser says DIRECT for the engine but names no GTK toolkit", self.browser_log())
        self.assertEqual(self.settled_tunnels(), 0, self.servers.squid_log())

    def test_the_proxy_the_browser_names_without_a_variable(self):
        self.extra = {"KIV_BROWSER_PROXY": self.squid()}
        self.run_game()
        log = self.browser_log()
        self.assertIn("The browser's proxies for the engine: PROXY %s" % self.squid(), log)
        self.assertIn("The browser's proxies for the splash picture: PROXY %s" % self.squid(), log)
        # One tunnel for the splash, one for the engine.
        self.assertTrue(wait_for(lambda: self.tunnels() >= 2, 20), self.servers.squid_log())

    def test_an_application_proxy_is_not_told_and_the_variable_decides(self):
        self.extra = {"KIV_BROWSER_APP_PROXY": self.squid(), "https_proxy": "http://" + self.squid()}
        self.run_game()
        self.assertIn("The browser says DIRECT for the engine but names no GTK toolkit", self.browser_log())
        self.assertTrue(wait_for(lambda: self.tunnels() >= 2, 20), self.servers.squid_log())


class QutebrowserProxyTest(ProxyCase, QutebrowserCase):
    """qutebrowser: the page's script starts the engine as it loads."""

    def page(self):
        url = super().page()
        with open(os.path.join(self.site, "game.html"), "a") as f:
            f.write("<script>document.getElementById('game').running = true;</script>")
        return url

    def run_game(self, args=()):
        self.start(self.page(), args)
        started = wait_for(lambda: self.engines() or self.qutebrowser.poll() is not None, 90, step=0.1)
        if not self.engines() and self.qutebrowser.poll() is not None and "/game.html" not in self.server.requests:
            self.skipTest("qutebrowser does not run under Xvfb here:\n%s" % self.log())
        self.assertTrue(started and self.engines(), self.log())
        self.assert_engine_downloaded(self.log)

    def test_the_variable_decides(self):
        self.extra = {"https_proxy": "http://" + self.squid()}
        self.run_game()
        self.assertIn("The browser says DIRECT for the engine but names no GTK toolkit", self.log())
        self.assertTrue(wait_for(lambda: self.tunnels() >= 1, 20), self.servers.squid_log())

    def test_content_proxy_is_not_told(self):
        # qutebrowser's own setting, which its page loads go through.
        self.run_game(["-s", "content.proxy", "http://%s/" % self.squid()])
        self.assertIn("The browser says DIRECT for the engine but names no GTK toolkit", self.log())
        self.assertEqual(self.settled_tunnels(), 0, self.servers.squid_log())


if __name__ == "__main__":
    unittest.main()
