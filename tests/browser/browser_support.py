"""What the real-browser tests share: a private X server, a loopback web
server for the pages, the QtWebKit driver (kivbrowser.py) as a child process,
the reference engine's processes, and screenshots read back as pixels.

CTest hands the paths in through the environment:
  KIV_PLUGIN         the built npkivarena.so (finds the engine installed)
  KIV_E2E_PLUGIN     the copy that downloads the engine from KIV_E2E_PORT
  KIV_E2E_PORT       the loopback port that copy fetches the engine from
  KIV_ENGINE         the built reference engine, kivengine
  KIV_BROWSER_SHOTS  a folder to keep the screenshots in
"""

import functools
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "kivbrowser.py")
PYTHON = "/usr/bin/python3"  # Debian's, with python3-pyqt5.qtwebkit

# The reference engine's background, and the plug-in's own placeholder.
ENGINE_SCENE = (0x1E, 0x32, 0x5A)
PLACEHOLDER = (0x1D, 0x20, 0x26)


def setting(name, default=""):
    return os.environ.get(name, default)


def qtwebkit_missing():
    """Why QtWebKit cannot run here, or None."""
    try:
        import PyQt5.QtWebKitWidgets  # noqa: F401
    except ImportError as exc:
        return "QtWebKit for Python is not installed (python3-pyqt5.qtwebkit): %s" % exc
    if shutil.which("Xvfb") is None:
        return "Xvfb is not installed"
    return None


def wait_for(predicate, seconds, step=0.02):
    """Calls predicate until it gives a true value or the time is up; gives
    the last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Xvfb:
    """Xvfb on a display it picks itself (-displayfd), stopped by its pid.
    -noreset: a server that resets when its last client leaves can leave a
    client that connects during the reset waiting for ever, which is what a
    second browser after the first would do."""

    def __init__(self, screen="1024x768x24"):
        read_end, write_end = os.pipe()
        self.log = tempfile.TemporaryFile()
        # KIV_XVFB_ARGS: more arguments, "-extension Composite" for a server
        # without it (the plug-in's fallback to a window over the page).
        extra = setting("KIV_XVFB_ARGS").split()
        self.composite = "Composite" not in extra
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", screen] + extra,
            pass_fds=[write_end], stdout=self.log, stderr=self.log)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            self.stop()
            self.log.seek(0)
            raise RuntimeError("Xvfb did not start: %s" % self.log.read().decode(errors="replace"))
        self.display = ":" + number.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PageServer:
    """A loopback web server for one folder; remembers the paths asked for.
    With seconds, every file is sent in 16 pieces spread over that time, so
    that a download is seen under way."""

    def __init__(self, folder, port=0, seconds=0):
        requests = self.requests = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, format, *args):
                pass

            def do_GET(self):
                requests.append(self.path)
                super().do_GET()

            def copyfile(self, source, outputfile):
                if not seconds:
                    return super().copyfile(source, outputfile)
                data = source.read()
                piece = len(data) // 16 + 1
                for at in range(0, len(data), piece):
                    outputfile.write(data[at:at + piece])
                    outputfile.flush()
                    time.sleep(seconds / 16)  # pacing the sender, not waiting for the test

        handler = functools.partial(Handler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Browser:
    """The QtWebKit driver as a child process; call() sends one command and
    gives its answer."""

    def __init__(self, env, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([PYTHON, DRIVER], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.answers = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = self._next(60)
        if not ready.get("ready"):
            self.dump_threads()
            self.proc.kill()
            self.proc.wait()
            self.log.close()
            with open(log_path, errors="replace") as f:
                raise RuntimeError("the browser did not come up: %r\n%s" % (ready, f.read()))
        self.pid = self.proc.pid

    def dump_threads(self):
        """Has the driver write its threads' stacks to its log."""
        if self.proc.poll() is None:
            size = lambda: os.fstat(self.log.fileno()).st_size
            before = size()
            self.proc.send_signal(signal.SIGUSR1)
            # The stacks have been written once the log grows.
            wait_for(lambda: size() > before, 5)

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))
        self.answers.put({"error": "the browser ended", "ended": True})

    def _next(self, seconds):
        try:
            return self.answers.get(timeout=seconds)
        except queue.Empty:
            return {"error": "no answer in %s s" % seconds}

    def call(self, *command, seconds=60):
        """The answer to a command; raises AssertionError when it failed."""
        if self.proc.poll() is not None:
            raise AssertionError("the browser has ended (status %s)" % self.proc.returncode)
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = self._next(seconds)
        if answer.get("error", "").startswith("no answer"):
            self.dump_threads()
        if "error" in answer:
            raise AssertionError("%s: %s" % (command[0], answer["error"]))
        return answer

    def eval(self, script):
        return self.call("eval", script)["value"]

    def wait(self, script, seconds=10):
        return self.call("wait", script, seconds, seconds=seconds + 30)["ok"]

    def quit(self, seconds=30):
        """Ends the browser; gives its exit status."""
        if self.proc.poll() is None:
            try:
                self.call("quit")
            except AssertionError:
                pass
            try:
                self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def processes_of(path):
    """Pids of the processes running the program at path."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) == path:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def environment_of(pid):
    """The environment a process was started with, as a dict."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = f.read().split(b"\0")
    env = {}
    for entry in entries:
        if b"=" in entry:
            key, value = entry.split(b"=", 1)
            env[key.decode(errors="replace")] = value.decode(errors="replace")
    return env


def arguments_of(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]


class Shot:
    """A screenshot's pixels, read back from the PNG the driver saved."""

    def __init__(self, path):
        from PyQt5.QtGui import QImage
        image = QImage(path)
        if image.isNull():
            raise AssertionError("cannot read the screenshot %s" % path)
        image = image.convertToFormat(QImage.Format_RGB888)
        self.path = path
        self.width = image.width()
        self.height = image.height()
        self.stride = image.bytesPerLine()
        bits = image.constBits()
        bits.setsize(self.stride * self.height)
        self.rgb = bytes(bits)

    def at(self, x, y):
        i = y * self.stride + 3 * x
        return tuple(self.rgb[i:i + 3])

    def count_near(self, colour, rect=None, tolerance=8):
        """Pixels in rect (x, y, w, h; cut to the picture) within tolerance
        of the colour on every channel."""
        x0, y0, w, h = rect if rect else (0, 0, self.width, self.height)
        x1, y1 = min(x0 + w, self.width), min(y0 + h, self.height)
        x0, y0 = max(x0, 0), max(y0, 0)
        lo = [max(c - tolerance, 0) for c in colour]
        hi = [min(c + tolerance, 255) for c in colour]
        count = 0
        for y in range(y0, y1):
            row = self.rgb[y * self.stride + 3 * x0:y * self.stride + 3 * x1]
            for i in range(0, len(row), 3):
                if lo[0] <= row[i] <= hi[0] and lo[1] <= row[i + 1] <= hi[1] and lo[2] <= row[i + 2] <= hi[2]:
                    count += 1
        return count


class BrowserTestCase(unittest.TestCase):
    """A fresh X server, a home folder with the plug-in in a private plug-in
    folder, a page server, and the browser once open() is called. Nothing
    the test started may outlive it: at the end no engine may be running."""

    plugin_setting = "KIV_PLUGIN"

    def setUp(self):
        missing = qtwebkit_missing()
        if missing:
            self.skipTest(missing)
        self.tmp = tempfile.mkdtemp(prefix="kivbrowser-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.plugins = os.path.join(self.tmp, "plugins")
        self.site = os.path.join(self.tmp, "site")
        for folder in (self.home, self.plugins, self.site):
            os.makedirs(folder)
        shutil.copy(setting(self.plugin_setting), os.path.join(self.plugins, "npkivarena.so"))
        self.engine = os.path.join(self.home, ".kiv", "curtestgl")
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.server = PageServer(self.site)
        self.addCleanup(self.server.stop)
        self.browser = None
        self.browsers = 0
        self.log_path = None
        self.addCleanup(self._end)

    def _end(self):
        if self.browser is not None:
            self.browser.quit()
        left = processes_of(self.engine)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "engine processes left running")

    def install_engine(self):
        os.makedirs(os.path.dirname(self.engine), mode=0o700, exist_ok=True)
        shutil.copy(setting("KIV_ENGINE"), self.engine)
        os.chmod(self.engine, 0o500)

    def browser_environment(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "DISPLAY": self.xvfb.display,
            "MOZ_PLUGIN_PATH": self.plugins,
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "LANG": "C.UTF-8",
        }
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        return env

    def write_page(self, name, body):
        with open(os.path.join(self.site, name), "w") as f:
            f.write("<!DOCTYPE html><html><head><title>%s</title></head>"
                    "<body style='margin:0;background:#ffffff'>%s</body></html>" % (name, body))
        return self.server.url(name)

    def open(self, url, extra_env=None):
        env = self.browser_environment()
        env.update(extra_env or {})
        self.browsers += 1
        self.log_path = os.path.join(self.tmp, "browser-%d.log" % self.browsers)
        self.browser = Browser(env, self.log_path)
        self.assertTrue(self.browser.call("load", url, 30)["ok"], url)

    def browser_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def engines(self):
        return processes_of(self.engine)

    def wait_engines(self, count, seconds=15):
        return wait_for(lambda: len(self.engines()) == count, seconds)

    def shot(self, name):
        """A screenshot, kept in KIV_BROWSER_SHOTS (named after the test)
        when that is set, so that it outlives the test's folder."""
        folder = setting("KIV_BROWSER_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "%s-%s.png" % (self.id().split(".")[-1], name))
        else:
            path = os.path.join(self.tmp, name + ".png")
        self.browser.call("shot", path)
        return Shot(path)
