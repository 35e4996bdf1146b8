#!/usr/bin/env python3
"""Prints the authorized-keys line of the key that an access code derives,
as the relay's operator computes it: Ed25519 from the seed
SHA-256(label + normalised code). Needs Debian's python3-nacl.

  relay_key.py CODE
"""
import base64
import hashlib
import struct
import sys

from nacl.signing import SigningKey

LABEL = b"tolvaris-rescue-v1:"


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def main():
    code = sys.argv[1].replace("-", "").replace(" ", "").upper().encode()
    seed = hashlib.sha256(LABEL + code).digest()
    public = bytes(SigningKey(seed).verify_key)
    blob = ssh_string(b"ssh-ed25519") + ssh_string(public)
    print("ssh-ed25519 " + base64.b64encode(blob).decode() + " site-access-code")


if __name__ == "__main__":
    main()
