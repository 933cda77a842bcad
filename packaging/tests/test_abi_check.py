"""scripts/check-abi.sh against copies of the library built from changed
sources: an unchanged copy matches the baseline, and each change of a shared
record's layout or of the exports fails with abidiff's report of it.

    test_abi_check.py SOURCE_DIR ARCH CXX   (CXX: the native compiler)"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, ARCH, CXX = sys.argv[1:4]
del sys.argv[1:4]


def qt_flags(kind):
    return subprocess.run(["pkg-config", kind, "Qt5Core"], check=True, capture_output=True, text=True).stdout.split()


def replaced(old, new):
    def change(text):
        assert old in text, old
        return text.replace(old, new, 1)
    return change


# file of driver/ changed, the change, and a text abidiff's report names
# (None: no change, the check passes).
CASES = [
    ("unchanged", None, None, None),
    ("a field inserted into RW_VAR", "morvatic.h",
     replaced("    int32_t result = 0;", "    int32_t result = 0;\n    int32_t added = 0;"), "RW_VAR"),
    ("a field of Protocol removed", "morvatic.h", replaced("    int32_t reserved3 = 0;\n", ""), "Protocol"),
    # Only a QList<VarDesc> reaches the exports: the records' probe sees it.
    ("a field appended to VarDesc", "morvatic.h",
     replaced("    int32_t count;  // bits", "    int32_t count;\n    int32_t added;  // bits"), "VarDesc"),
    ("VarDesc's count narrowed", "morvatic.h", replaced("    int32_t count;  // bits", "    int16_t count;  // bits"),
     "VarDesc"),
    ("an export dropped", "exports.map", replaced('      "CalXOR(unsigned char*, unsigned short)";\n', ""),
     "CalXOR"),
]


def build(tree, driver, build_dir):
    """libMorvatic.so.1 and the records' probe from DRIVER, as the build lays them out."""
    os.makedirs(os.path.join(build_dir, "driver"))
    os.makedirs(os.path.join(build_dir, "packaging"))
    common = [CXX, "-std=c++17", "-shared", "-fPIC", "-g", "-O0", "-I", driver] + qt_flags("--cflags")
    sources = sorted(os.path.join(driver, f) for f in os.listdir(driver) if f.endswith(".cpp"))
    library = common + sources + [
        "-o", os.path.join(build_dir, "driver", "libMorvatic.so.1"), "-Wl,-soname,libMorvatic.so.1",
        "-Wl,--version-script=" + os.path.join(driver, "exports.map")] + qt_flags("--libs")
    probe = common + [os.path.join(tree, "packaging", "abi", "records.cpp"),
                      "-o", os.path.join(build_dir, "packaging", "libmorvatic-abi-records.so")] + qt_flags("--libs")
    for command in (library, probe):
        subprocess.run(command, check=True, timeout=120)


def check_case(case, scratch):
    name, file, change, _ = case
    tree = os.path.join(scratch, str(CASES.index(case)))
    driver = os.path.join(tree, "driver")
    shutil.copytree(os.path.join(SOURCE, "driver"), driver)
    shutil.copytree(os.path.join(SOURCE, "packaging", "abi"), os.path.join(tree, "packaging", "abi"))
    if change:
        path = os.path.join(driver, file)
        with open(path) as f:
            text = change(f.read())
        with open(path, "w") as f:
            f.write(text)
    build(tree, driver, os.path.join(tree, "build"))
    return subprocess.run([os.path.join(SOURCE, "scripts", "check-abi.sh"), "--headers", driver,
                           "%s:%s" % (ARCH, os.path.join(tree, "build"))],
                          capture_output=True, text=True, timeout=120)


class AbiCheck(unittest.TestCase):
    def test_changes_fail_and_an_unchanged_build_passes(self):
        with tempfile.TemporaryDirectory() as scratch:
            with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
                results = list(pool.map(lambda c: check_case(c, scratch), CASES))
        for (name, _, _, reported), result in zip(CASES, results):
            with self.subTest(name):
                if reported is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0, "the change was not caught:\n" + result.stdout)
                    self.assertIn(reported, result.stderr)


if __name__ == "__main__":
    unittest.main()
