#!/usr/bin/env python3
"""Checks the hand-out file that `cmake --build build/windows --target
release` makes: no debug information and a size to match, only system DLLs
in the import table and those from System32 only, the icon, the signature
state the build was asked for, and the SHA-256 file beside it."""

import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import unittest

ARGS = None

# Every one is on every Windows 10/11, and none is looked for beside the exe
# (see the load configuration's DependentLoadFlags).
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "kernel32.dll",
               "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "user32.dll",
               "ws2_32.dll"}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
RT_ICON, RT_GROUP_ICON = 3, 14


class PE:
    """Just enough of a PE32+ file: sections, data directories, resources."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        opt = pe + 24
        assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not PE32+"
        count = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(count)]
        self.sections = []
        at = opt + opt_size
        for i in range(sections):
            name, vsize, va, rawsize, raw = struct.unpack_from("<8sIIII", data, at + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, rawsize), raw))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} in no section")

    def resource_types(self):
        rva, size = self.dirs[2]
        if not size:
            return {}
        base = self.offset(rva)
        named, ids = struct.unpack_from("<12xHH", self.data, base)
        types = {}
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", self.data, base + 16 + 8 * i)
            sub = base + (target & 0x7FFFFFFF)
            n, m = struct.unpack_from("<12xHH", self.data, sub)
            types[ident] = n + m
        return types


class ReleaseFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = ARGS.release
        with open(cls.path, "rb") as f:
            cls.data = f.read()
        cls.pe = PE(cls.data)

    def objdump(self, *flags):
        return subprocess.run([ARGS.objdump, *flags, self.path], check=True,
                              capture_output=True, text=True).stdout

    def test_stripped_and_small(self):
        names = re.findall(r"^\s*\d+ (\S+)", self.objdump("-h"), re.M)
        self.assertIn(".text", names)
        self.assertFalse([n for n in names if "debug" in n], "debug sections left in")
        size = len(self.data)
        print(f"release file: {size:,} bytes", file=sys.stderr)
        self.assertLess(size, 8 * 1024 * 1024)

    def test_imports_only_system_dlls_and_those_from_system32(self):
        imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", self.objdump("-p"))}
        self.assertTrue(imports, "no import table found")
        self.assertLessEqual(imports, SYSTEM_DLLS, imports - SYSTEM_DLLS)
        rva, size = self.pe.dirs[10]
        self.assertTrue(size, "no load configuration")
        flags = struct.unpack_from("<H", self.data, self.pe.offset(rva) + 0x4E)[0]
        self.assertEqual(flags, LOAD_LIBRARY_SEARCH_SYSTEM32, "DependentLoadFlags")

    def test_icon(self):
        types = self.pe.resource_types()
        self.assertGreaterEqual(types.get(RT_GROUP_ICON, 0), 1)
        self.assertGreaterEqual(types.get(RT_ICON, 0), 1)

    def test_signature_state_is_the_one_asked_for(self):
        signed = bool(self.pe.dirs[4][1])  # the certificate table
        asked = bool(os.environ.get("RESCUE_SIGN_PKCS12"))
        print(f"release file: {'signed' if signed else 'unsigned'}", file=sys.stderr)
        self.assertEqual(signed, asked)
        if signed:
            subprocess.run(["osslsigncode", "verify", "-in", self.path], check=True,
                           capture_output=True)

    def test_sha256_beside_it(self):
        with open(self.path + ".sha256") as f:
            line = f.read()
        want = f"{hashlib.sha256(self.data).hexdigest()}  {os.path.basename(self.path)}\n"
        self.assertEqual(line, want)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", required=True)
    parser.add_argument("--objdump", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
