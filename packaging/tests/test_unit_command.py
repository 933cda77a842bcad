"""unit_command.py expands ExecStart= as systemd does: Environment= then
EnvironmentFile= (a later assignment wins), "$VAR" split into words,
"${VAR}" one word, the instance's specifiers; checked on the shipped unit."""
import os
import runpy
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
unit_command = types.SimpleNamespace(**runpy.run_path(os.path.join(HERE, "..", "unit_command.py")))


class ShippedUnit(unittest.TestCase):
    def command(self, conf_text):
        with tempfile.TemporaryDirectory() as d:
            conf = os.path.join(d, "%I.conf")
            with open(os.path.join(HERE, "..", "morvatic-host@.service.in")) as f:
                unit_text = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@", "/usr/bin")
            unit_text = unit_text.replace("/etc/morvatic/%I.conf", conf)
            with open(os.path.join(d, "unit.service"), "w") as f:
                f.write(unit_text)
            with open(os.path.join(d, "ttyS0.conf"), "w") as f:
                f.write(conf_text)
            return unit_command.command(os.path.join(d, "unit.service"), "ttyS0")

    def test_expansions(self):
        cases = [
            # the file's options split at whitespace, the instance's device one word
            ("MORVATIC_OPTIONS=-b 19200  -p even\n",
             ["/usr/bin/morvatic-host", "--plain", "-b", "19200", "-p", "even", "/dev/ttyS0"]),
            # the file's device wins over Environment=, quotes come off, and a
            # device with a space stays one word
            ('# a comment\nMORVATIC_OPTIONS="--tags /etc/morvatic/ttyS0.csv"\nMORVATIC_DEVICE="/dev/serial/by-id/usb A"\n',
             ["/usr/bin/morvatic-host", "--plain", "--tags", "/etc/morvatic/ttyS0.csv", "/dev/serial/by-id/usb A"]),
            # no options: $MORVATIC_OPTIONS makes no word at all
            ("MORVATIC_DEVICE=tcp://192.0.2.1:4001\n", ["/usr/bin/morvatic-host", "--plain", "tcp://192.0.2.1:4001"]),
        ]
        for conf, expected in cases:
            with self.subTest(conf=conf):
                self.assertEqual(self.command(conf), expected)

    def test_the_shipped_example(self):
        with open(os.path.join(HERE, "..", "line.conf")) as f:
            argv = self.command(f.read())
        self.assertEqual(argv[:2], ["/usr/bin/morvatic-host", "--plain"])
        self.assertEqual(argv[-1], "/dev/ttyS0")
        self.assertIn("--multi-station", argv, "the sample tags name two stations")
        self.assertEqual(argv[argv.index("--tags") + 1], "/etc/morvatic/ttyS0.csv")


if __name__ == "__main__":
    unittest.main()
