"""The Windows tray under Wine on an Xvfb desktop: the icon in Wine's own tray window, the menu at the
mouse, what its entries start (through a stand-in cmd.exe in the throw-away prefix's system folder),
and "Quit Corvane" while a print is under way. Run by scripts/test-windows.sh, which sets WINEPREFIX,
CUPS_SERVER and CORVANE_TEST_RAW_PRINTER:
    tray_wine_test.py BUILD_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xdesktop import XDesktop  # noqa: E402

BUILD = None


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WineTrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        prefix = os.environ["WINEPREFIX"]
        # The system's cmd.exe is what the tray starts; in this throw-away prefix it is the stand-in.
        shutil.copyfile(os.path.join(BUILD, "stand-in-cmd", "cmd.exe"),
                        os.path.join(prefix, "drive_c", "windows", "system32", "cmd.exe"))
        # A Wine desktop process left from an earlier run without a display would host no tray window.
        subprocess.run(["wineserver", "-k"], capture_output=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="corvane-wine-tray-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.desktop = XDesktop()
        self.addCleanup(self.desktop.close)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], capture_output=True)
        self.cmd_log = os.path.join(self.work, "cmd.log")

    def start_probe(self, *args):
        env = self.desktop.env(CORVANE_TEST_CMD_LOG=wine_path(self.cmd_log),
                               WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";cmd.exe=n")
        self.port = free_port()
        proc = subprocess.Popen(["wine", os.path.join(BUILD, "tray_probe.exe"), str(self.port), *args], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(lambda: (proc.stdout.close(), proc.stderr.close()))
        tray = self.desktop.wait_window(lambda w: True, "--name", "^Wine System Tray$", timeout=60)
        # The icon is the first one in Wine's tray window, at its left.
        self.icon = (tray[1] + 2, tray[2] + 2)
        self.wait_icon_drawn()
        return proc

    def wait_icon_drawn(self, timeout=30):
        x, y = self.icon
        deadline = time.time() + timeout
        while time.time() < deadline:
            pixels = self.desktop.pixels(x, y, 16, 16)
            if (251, 246, 234) in pixels and (23, 23, 23) in pixels:
                return pixels
            time.sleep(0.2)
        self.fail("the icon's cream square and dark frame never showed in Wine's tray window")

    def menus(self):
        return [w for w in self.desktop.windows("--name", "") if 60 < w[3] < 600 and 60 < w[4] < 400]

    def open_menu(self, button):
        x, y = self.icon[0] + 8, self.icon[1] + 8
        self.desktop.click(x, y, button)
        menu = self.desktop.wait_window(lambda w: 60 < w[3] < 600 and 60 < w[4] < 400, "--name", "", timeout=10)
        # At the mouse position.
        self.assertLessEqual(abs(menu[1] - x), 2)
        self.assertLessEqual(abs(menu[2] - y), 2)
        return menu

    def cmd_calls(self):
        try:
            with open(self.cmd_log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def wait_cmd_calls(self, count, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.cmd_calls()) < count:
            time.sleep(0.1)
        return self.cmd_calls()

    def test_icon_menu_and_what_it_starts(self):
        proc = self.start_probe()
        pixels = self.wait_icon_drawn()
        self.assertTrue(any(g > r + 40 and g > b + 20 for r, g, b in pixels), "no green check mark in the icon")

        # A right click opens the menu once: closed again, no second menu follows.
        self.open_menu(3)
        self.desktop.screenshot(os.path.join(BUILD, "tray-wine-menu.png"))
        self.desktop.keys("Escape")
        time.sleep(1)
        self.assertEqual(self.menus(), [])

        # The keyboard walks the entries in order: the greyed status line first, which does nothing.
        self.open_menu(1)
        self.desktop.keys("Down", "Return")
        time.sleep(1)
        self.assertEqual(self.cmd_calls(), [])
        if self.menus():
            self.desktop.keys("Escape")
        self.open_menu(1)
        self.desktop.keys("Down", "Down", "Return")
        self.assertEqual(self.wait_cmd_calls(1), [["/C", "start", "", "http://127.0.0.1:%d/" % self.port]])
        self.open_menu(3)
        self.desktop.keys("Down", "Down", "Down", "Return")
        self.assertEqual(self.wait_cmd_calls(2)[1], ["/C", "start", "", "https://app.corvane.io/app/"])
        self.assertIsNone(proc.poll())

    def tooltip(self, wider_than=0):
        """The tooltip window shown while the mouse rests on the icon, wider than `wider_than`."""
        for attempt in range(4):
            if attempt:
                self.desktop.run("xdotool", "mousemove", "300", "300")
                time.sleep(1)
            self.desktop.run("xdotool", "mousemove", str(self.icon[0] + 8 + attempt), str(self.icon[1] + 8))
            try:
                return self.desktop.wait_window(lambda w: wider_than < w[3] < 600 and w[4] < 40, "--name", "",
                                                timeout=5)
            except TimeoutError:
                pass
        self.fail("no tooltip wider than %d pixels showed" % wider_than)

    def test_the_status_says_when_the_server_side_has_ended(self):
        # The report comes from another thread once the tray is up, as the server thread's does when a
        # listener ends: the status line and the tooltip take the longer not-serving text.
        go = os.path.join(self.work, "ended")
        self.start_probe("--not-serving", wine_path(go), "port 9110 is in use")
        online = self.open_menu(3)
        self.desktop.keys("Escape")
        time.sleep(1)
        with open(go, "w"):
            pass
        deadline = time.time() + 20
        while True:
            menu = self.open_menu(3)
            if menu[3] > online[3] + 40:
                break
            self.desktop.keys("Escape")
            self.assertLess(time.time(), deadline, "the menu never grew to hold the not-serving text")
            time.sleep(0.5)
        self.desktop.screenshot(os.path.join(BUILD, "tray-wine-not-serving.png"))
        self.desktop.keys("Escape")
        time.sleep(1)
        # Wine shows the tooltip once per visit of the icon (and not again after it was shown before a
        # menu), so it is looked at only now: in Wine's default font "Corvane — bridge online" takes
        # 147 pixels, the not-serving text of this report about 250.
        self.tooltip(wider_than=200)
        self.desktop.screenshot(os.path.join(BUILD, "tray-wine-not-serving-tooltip.png"))

    def test_quit_while_a_print_is_under_way(self):
        mark = os.path.join(self.work, "printing")
        proc = self.start_probe("--print", os.environ["CORVANE_TEST_RAW_PRINTER"], wine_path(mark))
        deadline = time.time() + 30
        while not os.path.exists(mark):
            self.assertIsNone(proc.poll(), "the probe ended: %s" % proc.stderr.read().decode(errors="replace"))
            self.assertLess(time.time(), deadline, "the print never got under way")
            time.sleep(0.1)
        self.open_menu(1)
        self.desktop.keys("Down", "Down", "Down", "Down", "Return")
        self.assertEqual(proc.wait(timeout=15), 0)
        self.assertEqual(proc.stderr.read(), b"")
        self.assertEqual(self.cmd_calls(), [])

    def test_a_tray_icon_that_cannot_be_created_is_fatal(self):
        # Without an X display Wine has no notification area: adding the icon fails, and the process
        # stops with the diagnostic and a non-zero status.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        res = subprocess.run(["wine", os.path.join(BUILD, "tray_probe.exe"), str(free_port())], env=env,
                             capture_output=True, timeout=120)
        self.assertNotEqual(res.returncode, 0)
        err = res.stderr.decode(errors="replace")
        self.assertIn("fatal error in thread 'main'", err)
        self.assertIn("build tray icon: ", err)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
