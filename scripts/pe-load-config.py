#!/usr/bin/env python3
"""Points a linked PE32+ file's load-configuration directory at its
`_load_config_used` symbol. GNU ld 2.40 links the structure in but leaves
the directory entry empty, so Windows would never read it.

    scripts/pe-load-config.py NM EXE
"""

import struct
import subprocess
import sys


def main(nm, exe):
    symbols = subprocess.run([nm, exe], check=True, capture_output=True, text=True).stdout
    address = next(int(line.split()[0], 16) for line in symbols.splitlines()
                   if line.endswith(" _load_config_used"))
    with open(exe, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        opt = pe + 24
        assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not PE32+"
        image_base = struct.unpack_from("<Q", data, opt + 24)[0]
        rva = address - image_base
        # The structure's first field is its size, which the directory repeats.
        sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        at = opt + opt_size
        for i in range(sections):
            _, vsize, va, rawsize, raw = struct.unpack_from("<8sIIII", data, at + 40 * i)
            if va <= rva < va + max(vsize, rawsize):
                size = struct.unpack_from("<I", data, raw + rva - va)[0]
                break
        else:
            raise SystemExit("_load_config_used lies in no section")
        struct.pack_into("<II", data, opt + 112 + 8 * 10, rva, size)
        f.seek(0)
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
