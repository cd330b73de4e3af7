#!/usr/bin/python3
"""A real browser for the tests: one QtWebKit view with plug-ins and script
on, steered by commands on standard input.

Run it with Debian's /usr/bin/python3 (python3-pyqt5.qtwebkit) on the X
display named by DISPLAY. QtWebKit finds plug-ins in the folders named by
MOZ_PLUGIN_PATH and in ~/.mozilla/plugins, so the caller gives it a private
HOME and plug-in folder.

KIV_BROWSER_PROXY=HOST:PORT gives the page's network manager a proxy factory
naming that HTTP proxy for every URL (what QtWebKit tells a plug-in that
asks); KIV_BROWSER_APP_PROXY=HOST:PORT sets it as the application's proxy
instead (QNetworkProxy.setApplicationProxy).

Each command is one line holding a JSON array, the command's name first;
each answer is one line holding a JSON object, "error" set when the command
failed. The first line written is {"ready": true} once the window is shown.

  ["load", URL, SECONDS]        load a page and wait until it has loaded
  ["eval", JS]                  run page script; the answer's "value" is its result
  ["wait", JS, SECONDS]         run JS every 20 ms until it gives a true value;
                                "value" is the last result, "ok" whether it held
  ["geometry"]                  the top-level window's X id ("window") and the
                                view's place and size on the screen ("view": x, y, w, h);
                                a bar of the browser's own lies above the view and a
                                status bar below it
  ["rect", ID]                  the element's rectangle on the screen (x, y, w, h)
  ["scroll", X, Y]              scroll the page to that place and repaint
  ["zoom", FACTOR]              zoom the page (QWebView.setZoomFactor) and repaint
  ["size", W, H]                resize the view (the window follows) and repaint
  ["idle", SECONDS]             run the event loop that long
  ["shot", PATH]                save the whole screen as a PNG

kivbrowser.py --shot PATH saves the screen of DISPLAY as a PNG and ends (for
the tests of other browsers).
  ["blank"]                     leave the page for an empty one (its plug-ins go)
  ["close"]                     close the window and delete the view and page
  ["quit"]                      end the program
"""

import faulthandler
import json
import os
import signal
import sys
import time

from PyQt5.QtCore import QEvent, QEventLoop, QPoint, QSocketNotifier, QTimer, QUrl
from PyQt5.QtGui import QGuiApplication
from PyQt5.QtNetwork import QNetworkProxy, QNetworkProxyFactory
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebPage, QWebView
from PyQt5.QtWidgets import QApplication, QLabel, QVBoxLayout, QWidget

# The longest command line taken: pages and scripts are small.
MAX_LINE = 1 << 20
# The bar above the page, and the status bar below it (as qutebrowser has).
BAR_HEIGHT = 30
BAR_COLOUR = "#e0a000"
STATUS_HEIGHT = 19
STATUS_COLOUR = "#a000e0"


class Page(QWebPage):
    """Shows the page's console messages on standard error."""

    def javaScriptConsoleMessage(self, message, line, source):
        sys.stderr.write("console: %s (%s:%d)\n" % (message, source, line))
        sys.stderr.flush()


def http_proxy(setting):
    host, port = setting.rsplit(":", 1)
    return QNetworkProxy(QNetworkProxy.HttpProxy, host, int(port))


class ProxyFactory(QNetworkProxyFactory):
    """One HTTP proxy for every URL."""

    def __init__(self, proxy):
        super().__init__()
        self.proxy = proxy

    def queryProxy(self, query):
        return [self.proxy]


class Driver:
    def __init__(self, app):
        self.app = app
        settings = QWebSettings.globalSettings()
        settings.setAttribute(QWebSettings.PluginsEnabled, True)
        settings.setAttribute(QWebSettings.JavascriptEnabled, True)
        # A bar above the page, as browsers have: the view does not start at
        # the top-level window's origin, and nothing the page shows may
        # cover the bar. The status bar below makes the top-level's height
        # less the view's more than the view's offset in it.
        self.window = QWidget()
        self.window.setWindowTitle("kivbrowser")
        layout = QVBoxLayout(self.window)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.setSpacing(0)
        bar = QLabel()
        bar.setFixedHeight(BAR_HEIGHT)
        bar.setStyleSheet("background: %s" % BAR_COLOUR)
        layout.addWidget(bar)
        self.view = QWebView()
        self.view.setPage(Page(self.view))
        if os.environ.get("KIV_BROWSER_PROXY"):
            # Kept here too: the manager owns the factory, but the Python
            # object with its queryProxy must stay alive.
            self.proxyfactory = ProxyFactory(http_proxy(os.environ["KIV_BROWSER_PROXY"]))
            self.view.page().networkAccessManager().setProxyFactory(self.proxyfactory)
        if os.environ.get("KIV_BROWSER_APP_PROXY"):
            QNetworkProxy.setApplicationProxy(http_proxy(os.environ["KIV_BROWSER_APP_PROXY"]))
        self.view.setFixedSize(800, 600)
        layout.addWidget(self.view)
        status = QLabel()
        status.setFixedHeight(STATUS_HEIGHT)
        status.setStyleSheet("background: %s" % STATUS_COLOUR)
        layout.addWidget(status)
        self.window.move(0, 0)
        self.window.show()
        self.buffer = b""
        self.busy = False
        self.notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
        self.notifier.activated.connect(self.readable)

    def run_for(self, seconds):
        loop = QEventLoop()
        QTimer.singleShot(int(seconds * 1000), loop.quit)
        loop.exec_()

    def readable(self):
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            self.app.quit()
            return
        self.buffer += chunk
        if len(self.buffer) > MAX_LINE and b"\n" not in self.buffer:
            self.answer({"error": "command line too long"})
            self.buffer = b""
        # A command that waits runs the event loop, which may call this
        # again: the outer call works through the buffer.
        if self.busy:
            return
        self.busy = True
        try:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                if line.strip():
                    self.answer(self.execute(line))
        finally:
            self.busy = False

    def answer(self, reply):
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()

    def execute(self, line):
        try:
            command = json.loads(line)
            name, args = command[0], command[1:]
            handler = getattr(self, "cmd_" + name, None)
            if handler is None:
                return {"error": "unknown command %r" % name}
            return handler(*args)
        except Exception as exc:  # the test reads the reason
            return {"error": "%s: %s" % (type(exc).__name__, exc)}

    def frame(self):
        if self.view is None:
            raise RuntimeError("the window is closed")
        return self.view.page().mainFrame()

    def cmd_load(self, url, seconds=20):
        done = []
        loop = QEventLoop()

        def finished(ok):
            done.append(ok)
            loop.quit()

        self.view.loadFinished.connect(finished)
        QTimer.singleShot(int(seconds * 1000), loop.quit)
        self.view.load(QUrl(url))
        if not done:
            loop.exec_()
        self.view.loadFinished.disconnect(finished)
        if not done:
            return {"error": "the page did not load in %s s" % seconds}
        return {"ok": bool(done[0])}

    def cmd_eval(self, script):
        return {"value": self.frame().evaluateJavaScript(script)}

    def cmd_wait(self, script, seconds):
        deadline = time.monotonic() + seconds
        while True:
            value = self.frame().evaluateJavaScript(script)
            if value or time.monotonic() >= deadline:
                return {"value": value, "ok": bool(value)}
            self.run_for(0.02)

    def cmd_geometry(self):
        origin = self.view.mapToGlobal(QPoint(0, 0))
        return {"window": int(self.window.winId()),
                "view": [origin.x(), origin.y(), self.view.width(), self.view.height()]}

    def cmd_rect(self, element_id):
        rect = self.frame().evaluateJavaScript(
            "(function(){var e=document.getElementById(%s);if(!e)return null;"
            "var r=e.getBoundingClientRect();return [r.left,r.top,r.width,r.height];})()"
            % json.dumps(element_id))
        if rect is None:
            return {"error": "no element %r" % element_id}
        origin = self.view.mapToGlobal(QPoint(0, 0))
        return {"value": [origin.x() + int(rect[0]), origin.y() + int(rect[1]),
                          int(rect[2]), int(rect[3])]}

    def cmd_scroll(self, x, y):
        self.frame().setScrollPosition(QPoint(x, y))
        self.view.repaint()
        self.app.processEvents()
        pos = self.frame().scrollPosition()
        return {"value": [pos.x(), pos.y()]}

    def cmd_zoom(self, factor):
        self.view.setZoomFactor(factor)
        self.view.repaint()
        self.app.processEvents()
        return {"value": self.view.zoomFactor()}

    def cmd_size(self, width, height):
        self.view.setFixedSize(width, height)
        self.window.adjustSize()
        self.app.processEvents()
        self.view.repaint()
        self.app.processEvents()
        return {"value": [self.view.width(), self.view.height()]}

    def cmd_idle(self, seconds):
        self.run_for(seconds)
        return {"ok": True}

    def cmd_shot(self, path):
        screen = QGuiApplication.primaryScreen()
        if not screen.grabWindow(0).save(path, "PNG"):
            return {"error": "cannot write %s" % path}
        return {"ok": True}

    def cmd_blank(self):
        return self.cmd_load("about:blank")

    def cmd_close(self):
        window, self.window, self.view = self.window, None, None
        if window is not None:
            window.close()
            window.deleteLater()
            # Runs the deferred delete now, so the page and its plug-ins are
            # gone when the answer comes.
            self.app.sendPostedEvents(None, QEvent.DeferredDelete)
            self.app.processEvents()
        return {"ok": True}

    def cmd_quit(self):
        self.app.quit()
        return {"ok": True}


def save_screen(path):
    app = QGuiApplication(sys.argv[:1])
    ok = app.primaryScreen().grabWindow(0).save(path, "PNG")
    return 0 if ok else 1


def main():
    # SIGUSR1 writes where every thread is to standard error: the tests ask
    # for it before they give up on a browser that stopped answering.
    faulthandler.register(signal.SIGUSR1)
    if len(sys.argv) == 3 and sys.argv[1] == "--shot":
        return save_screen(sys.argv[2])
    app = QApplication(sys.argv[:1])
    app.setQuitOnLastWindowClosed(False)
    driver = Driver(app)
    app.processEvents()
    driver.answer({"ready": True, "pid": os.getpid()})
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
