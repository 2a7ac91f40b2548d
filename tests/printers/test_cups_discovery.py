"""Printer discovery through libcups against a throw-away cupsd, read back through a small probe."""

import json
import os
import subprocess
import tempfile
import time
import unittest

from cupsd import Cupsd, unreachable_env

PROBE = os.environ.get("CORVANE_DISCOVERY_PROBE", "")


def run_probe(command: str, env) -> tuple[int, str]:
    done = subprocess.run([PROBE, command], env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


def printer(name, connection, state="idle", is_default=False, is_label_printer=False) -> dict:
    return {"connection": connection, "is_default": is_default, "is_label_printer": is_label_printer,
            "name": name, "state": state}


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class CupsDiscovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROBE:
            raise unittest.SkipTest("CORVANE_DISCOVERY_PROBE is not set (run through ctest)")
        cls.cups = Cupsd().start()
        cls.addClassCleanup(cls.cups.stop)
        for name, uri in [
            ("Zebra_ZD420", "usb://Zebra%20Technologies/ZTC%20ZD420-203dpi?serial=D4J1"),
            ("Office_Laser", "socket://10.0.0.7:9100"),
            ("Shipping", "ipp://192.168.1.20/ipp/print"),
            ("Secure", "ipps://10.0.0.4/ipp/print"),
            ("DYMO_LabelWriter_450", "http://10.0.0.3:631/printers/dymo"),
            ("Warehouse", "lpd://10.0.0.9/queue"),
            ("Bonjour", "dnssd://Printer%20One._ipp._tcp.local/"),
            ("Serial_TSC", "serial:/dev/ttyS0?baud=9600"),
        ]:
            cls.cups.add_queue(name, uri)
        cls.cups.add_raw_queue("Capture")
        cls.cups.set_default("Shipping")
        cls.cups.stop_queue("Office_Laser")

    def list_printers(self, env=None) -> str:
        code, out = run_probe("list", env or self.cups.client_env())
        self.assertEqual(code, 0, out)
        return out

    def test_every_queue_with_its_connection_state_and_default(self):
        expected = [
            printer("Bonjour", "network"),
            printer("Capture", "other"),
            printer("DYMO_LabelWriter_450", "network", is_label_printer=True),
            printer("Office_Laser", "network", state="stopped"),
            printer("Secure", "network"),
            printer("Serial_TSC", "other"),  # "tsc " wants a blank after it
            printer("Shipping", "network", is_default=True),
            printer("Warehouse", "network"),
            printer("Zebra_ZD420", "usb", is_label_printer=True),
        ]
        self.assertEqual(self.list_printers(), f"ok {compact(expected)}\n")

    def test_each_call_asks_afresh(self):
        self.cups.stop_queue("Warehouse")
        self.cups.add_queue("Late", "usb://Acme/Late")
        try:
            listed = {p["name"]: p for p in json.loads(self.list_printers()[3:])}
            self.assertEqual(listed["Warehouse"]["state"], "stopped")
            self.assertEqual(listed["Late"], printer("Late", "usb"))
        finally:
            self.cups.start_queue("Warehouse")
            self.cups.remove_queue("Late")
        listed = {p["name"]: p for p in json.loads(self.list_printers()[3:])}
        self.assertEqual(listed["Warehouse"]["state"], "idle")
        self.assertNotIn("Late", listed)

    def test_instances_fold_into_their_queue(self):
        # Saved option sets (lpoptions) are destinations too; the user's default instance makes its
        # queue the default in place of the scheduler's.
        with tempfile.TemporaryDirectory() as home:
            env = self.cups.client_env(HOME=home)
            for args in (["-p", "Shipping/duplex", "-o", "sides=two-sided-long-edge"],
                         ["-p", "Zebra_ZD420/fast", "-o", "print-speed=6"],
                         ["-d", "Zebra_ZD420/fast"]):
                subprocess.run(["lpoptions", *args], env=env, check=True, capture_output=True)
            listed = json.loads(self.list_printers(env)[3:])
        self.assertEqual([p["name"] for p in listed],
                         ["Bonjour", "Capture", "DYMO_LabelWriter_450", "Office_Laser", "Secure", "Serial_TSC",
                          "Shipping", "Warehouse", "Zebra_ZD420"])
        self.assertEqual([p["name"] for p in listed if p["is_default"]], ["Zebra_ZD420"])

    def test_scheduler_that_cannot_be_reached(self):
        env = unreachable_env()
        code, out = run_probe("list", env)
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith(f"error cannot connect to the print server {env['CUPS_SERVER']}: "), out)
        self.assertEqual(run_probe("queued", env), (0, "0\n"))


class CupsDiscoveryOfAnEmptyScheduler(unittest.TestCase):
    def test_no_queues_is_an_empty_list_not_an_error(self):
        if not PROBE:
            self.skipTest("CORVANE_DISCOVERY_PROBE is not set (run through ctest)")
        with Cupsd() as cups:
            env = cups.client_env()
            self.assertEqual(run_probe("list", env), (0, "ok []\n"))
            self.assertEqual(run_probe("queued", env), (0, "0\n"))


class CupsWaitingJobs(unittest.TestCase):
    def test_counts_the_active_jobs_of_all_queues(self):
        if not PROBE:
            self.skipTest("CORVANE_DISCOVERY_PROBE is not set (run through ctest)")
        with Cupsd() as cups:
            env = cups.client_env()
            # Stopped queues keep their jobs pending.
            cups.add_queue("held_a", "usb://Acme/A")
            cups.add_queue("held_b", "socket://10.0.0.7:9100")
            cups.stop_queue("held_a")
            cups.stop_queue("held_b")
            cups.add_raw_queue("capture")
            self.assertEqual(run_probe("queued", env), (0, "0\n"))

            def submit(queue: str) -> int:
                out = subprocess.run(["lp", "-d", queue], input=b"^XA^XZ", env=env, check=True,
                                     capture_output=True).stdout.decode()
                return int(out.split()[3].rpartition("-")[2])  # "request id is QUEUE-ID (1 file(s))"

            for queue in ("held_a", "held_a", "held_b"):
                submit(queue)
            self.assertEqual(run_probe("queued", env), (0, "3\n"))

            # A job that has printed is no longer waiting.
            cups.wait_for_capture("capture", submit("capture"))
            deadline = time.monotonic() + 60
            while cups.pending_jobs("capture"):
                self.assertLess(time.monotonic(), deadline, "the printed job never completed")
                time.sleep(0.02)
            self.assertEqual(run_probe("queued", env), (0, "3\n"))

            cups.run("cancel", "-a", "held_a")
            self.assertEqual(run_probe("queued", env), (0, "1\n"))


if __name__ == "__main__":
    unittest.main()
