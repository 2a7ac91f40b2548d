"""The Linux tray of the real agent: on an Xvfb desktop with a small XEmbed tray host (trayer), and
headless without a display. A stand-in xdg-open, first on PATH, records the URLs the menu opens."""

import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from agent import Agent, port_open, refused_download
from xdesktop import XDesktop

AGENT_WINDOWS = ("--class", "^corvane-print-bridge$")
TOOLKIT_LIBRARIES = ("libayatana-appindicator3", "libgtk-3", "libgdk-3")


def mapped_libraries(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1] for line in f if "/" in line}


def children(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
            found += f.read().split()
    return found


def is_green(p):
    r, g, b = p
    return g > r + 40 and g > b + 20


class StandInBrowser:
    """A folder holding an xdg-open that appends its arguments, one call a line, to a log."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="corvane-xdg-")
        self.log = os.path.join(self.folder, "calls.log")
        script = os.path.join(self.folder, "xdg-open")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.log)
        os.chmod(script, stat.S_IRWXU)

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_calls(self, count, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.calls()) >= count:
                return self.calls()
            time.sleep(0.05)
        raise TimeoutError("xdg-open called %d times, not %d" % (len(self.calls()), count))

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class LinuxTrayTest(unittest.TestCase):
    def setUp(self):
        self.desktop = XDesktop()
        self.addCleanup(self.desktop.close)
        self.desktop.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                            "--height", "32", "--transparent", "false", "--tint", "0x808080"])
        # Longer than other waits: beside the Wine suites, a fresh X server and trayer can take a while.
        self.desktop.wait_window(lambda w: True, "--class", "trayer", timeout=60)
        self.browser = StandInBrowser()
        self.addCleanup(self.browser.close)

    def start_agent(self):
        agent = Agent(env={"DISPLAY": self.desktop.display}, path_prepend=self.browser.folder)
        agent.env["XDG_RUNTIME_DIR"] = os.path.join(agent.home, "run")
        agent.start()
        self.addCleanup(agent.stop)
        return agent

    def open_menu(self, icon, button):
        _, x, y, w, h = icon
        # The icon is mapped a moment before the indicator listens to its clicks: click again until
        # the menu shows.
        for _ in range(10):
            self.desktop.click(x + w // 2, y + h // 2, button)
            try:
                # GTK's popup window carries the program's name as its title and no class.
                return self.desktop.wait_window(
                    lambda win: win[3] > 40 and win[4] > 40 and self.title(win) == "corvane-print-bridge",
                    "--name", "", timeout=1.5)
            except TimeoutError:
                pass
        self.fail("the menu never opened")

    def title(self, window):
        return self.desktop.run("xdotool", "getwindowname", window[0], check=False).strip()

    def test_icon_menu_and_its_actions(self):
        agent = self.start_agent()
        # The indicator's icon, embedded in the tray host, named with the tooltip text.
        icon = self.desktop.wait_window(lambda win: self.title(win) == "Corvane \u2014 bridge online", *AGENT_WINDOWS)
        _, x, y, w, h = icon
        self.assertLessEqual(max(w, h), 40)
        # The picture itself: the dark frame, the cream square and the green check mark.
        pixels = self.desktop.pixels(x, y, w, h)
        self.assertIn((23, 23, 23), pixels)
        self.assertIn((251, 246, 234), pixels)
        self.assertTrue(any(is_green(p) for p in pixels), "no green in the icon")

        # A left click opens the menu; the first entry that the keyboard reaches is "Open console",
        # since the status line above it is greyed.
        menu = self.open_menu(icon, 1)
        shot = os.path.join(os.environ.get("CORVANE_BUILD_DIR", tempfile.gettempdir()), "tray-linux-menu.png")
        self.desktop.screenshot(shot)
        self.assertGreater(menu[4], 4 * 18, "a menu of four items and two separators")
        self.desktop.keys("Down", "Return")
        self.assertEqual(self.browser.wait_calls(1), ["http://127.0.0.1:%d/" % agent.port])

        # A right click opens it too: "Open dashboard" is the next entry.
        self.open_menu(icon, 3)
        self.desktop.keys("Down", "Down", "Return")
        self.assertEqual(self.browser.wait_calls(2)[1], "https://app.corvane.io/app/")

        # The browser command is not left for the agent to wait for: no child, finished or not, remains.
        time.sleep(0.5)
        self.assertEqual(children(agent.proc.pid), [])

        # Escape closes the menu without an action.
        self.open_menu(icon, 1)
        self.desktop.keys("Escape")
        time.sleep(0.3)
        self.assertEqual(len(self.browser.calls()), 2)
        self.assertIsNone(agent.proc.poll())

        # "Quit Corvane": the process ends at once with status 0, with nothing on its console but the
        # start-up lines (the toolkit's warnings are not written).
        self.open_menu(icon, 1)
        self.desktop.keys("Down", "Down", "Down", "Return")
        self.assertEqual(agent.proc.wait(timeout=10), 0)
        self.assertEqual([l for l in agent.stderr_lines() if not refused_download(l)], [])
        self.assertEqual(len(self.browser.calls()), 2)

    def test_second_agent_on_taken_ports_says_it_is_not_serving(self):
        # The first agent holds the ports; a second one, as another user's agent would be, cannot bind.
        first = Agent()
        first.start()
        self.addCleanup(first.stop)
        agent = Agent(env={"DISPLAY": self.desktop.display}, port=first.port, tls_port=first.tls_port,
                      path_prepend=self.browser.folder)
        agent.env["XDG_RUNTIME_DIR"] = os.path.join(agent.home, "run")
        agent.start(wait_http=False)
        self.addCleanup(agent.stop)
        text = "Corvane \u2014 not serving: port %d is in use" % first.port
        icon = self.desktop.wait_window(lambda win: self.title(win) == text, *AGENT_WINDOWS)
        self.assertEqual(self.desktop.windows("--name", "bridge online"), [])
        # The menu's status line says the same (seen in the screenshot); the rest of the menu still works.
        self.open_menu(icon, 1)
        shot = os.path.join(os.environ.get("CORVANE_BUILD_DIR", tempfile.gettempdir()), "tray-linux-not-serving.png")
        self.desktop.screenshot(shot)
        self.desktop.keys("Down", "Return")
        self.assertEqual(self.browser.wait_calls(1), ["http://127.0.0.1:%d/" % first.port])
        # The console has the start-up lines only, as before; the process and its tray stay.
        self.assertIsNone(agent.proc.poll())
        self.assertEqual([l for l in agent.stderr_lines() if not refused_download(l)], [])
        self.assertIn("HTTP  on http://127.0.0.1:%d  (console + local dev)" % first.port, agent.stdout_lines())

    def test_listener_ending_after_the_tray_is_shown_changes_the_status(self):
        # The listeners start only after the certificate download, which a slow service holds up for a
        # few seconds: the tray is shown as online first, then the taken TLS port ends the server side.
        slow = socket.socket()
        slow.bind(("127.0.0.1", 0))
        slow.listen(4)
        self.addCleanup(slow.close)

        def hold_then_drop():
            try:
                conn, _ = slow.accept()
            except OSError:
                return
            time.sleep(6)
            conn.close()
        threading.Thread(target=hold_then_drop, daemon=True).start()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        tls_port = blocker.getsockname()[1]

        agent = Agent(env={"DISPLAY": self.desktop.display,
                           "CORVANE_CERT_URL": "http://127.0.0.1:%d/cert.json" % slow.getsockname()[1]},
                      tls_port=tls_port, path_prepend=self.browser.folder)
        agent.env["XDG_RUNTIME_DIR"] = os.path.join(agent.home, "run")
        cache = os.path.join(agent.home, "state", "corvane")
        os.makedirs(cache)
        subprocess.run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(cache, "loopback.key"), "-subj", "/CN=local.corvane.io",
                        "-days", "1", "-out", os.path.join(cache, "loopback.crt")], check=True, capture_output=True)
        agent.start(wait_http=False)
        self.addCleanup(agent.stop)
        self.desktop.wait_window(lambda win: self.title(win) == "Corvane \u2014 bridge online", *AGENT_WINDOWS)
        text = "Corvane \u2014 not serving: port %d is in use" % tls_port
        icon = self.desktop.wait_window(lambda win: self.title(win) == text, *AGENT_WINDOWS, timeout=30)
        self.assertFalse(port_open(agent.port))
        self.open_menu(icon, 1)
        shot = os.path.join(os.environ.get("CORVANE_BUILD_DIR", tempfile.gettempdir()), "tray-linux-stopped-later.png")
        self.desktop.screenshot(shot)
        self.desktop.keys("Escape")
        self.assertIn("Using cached loopback cert.", agent.stdout_lines())

    def test_headless_without_a_display(self):
        # No DISPLAY: the main thread just waits; the toolkit is never loaded and nothing is written.
        agent = Agent(path_prepend=self.browser.folder)
        agent.env["XDG_RUNTIME_DIR"] = os.path.join(agent.home, "run")
        agent.start()
        self.addCleanup(agent.stop)
        agent.wait_line("HTTPS disabled")
        time.sleep(0.5)
        self.assertIsNone(agent.proc.poll())
        loaded = " ".join(mapped_libraries(agent.proc.pid))
        for name in TOOLKIT_LIBRARIES:
            self.assertNotIn(name, loaded)
        self.assertFalse(os.path.exists(agent.env["XDG_RUNTIME_DIR"]))
        self.assertEqual([l for l in agent.stderr_lines() if not refused_download(l)], [])
        self.assertEqual(self.desktop.windows(*AGENT_WINDOWS), [])

    def test_display_that_cannot_be_opened_runs_headless(self):
        agent = Agent(env={"DISPLAY": ":59999"}, path_prepend=self.browser.folder)
        agent.env["XDG_RUNTIME_DIR"] = os.path.join(agent.home, "run")
        agent.start()
        self.addCleanup(agent.stop)
        agent.wait_line("HTTPS disabled")
        time.sleep(0.5)
        self.assertIsNone(agent.proc.poll())
        self.assertFalse(os.path.exists(agent.env["XDG_RUNTIME_DIR"]))
        self.assertEqual([l for l in agent.stderr_lines() if not refused_download(l)], [])


if __name__ == "__main__":
    unittest.main()
